#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace vq::time {

using Clock = std::chrono::system_clock;
// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC.
std::string utc_text(Clock::time_point t);
std::string now_utc_text();
std::int64_t now_unix_ms();
std::int64_t now_unix_seconds();

}  // namespace vq::time
