/*
 * Formats system-clock instants as fixed-width UTC text with milliseconds; the current-time
 * variant goes through the same formatter.
 */
#include "util/time.hpp"

#include <fmt/format.h>

namespace vq::time {

std::string utc_text(Clock::time_point t) {
  using namespace std::chrono;
  // Flooring rounds down, so one millisecond before 1970 gives 23:59:59.999 of the previous day.
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss hms{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

std::string now_utc_text() { return utc_text(Clock::now()); }

}  // namespace vq::time
