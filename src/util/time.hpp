#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace vq::time {

using Clock = std::chrono::system_clock;
// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC.
std::string utc_text(Clock::time_point t);
std::string now_utc_text();

}  // namespace vq::time
