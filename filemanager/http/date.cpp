/*
 * Formats a point in time as the UTC text that HTTP uses for dates, with English names from its
 * own tables, so the locale plays no part.
 */
#include "filemanager/http/date.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace filemanager::http::date {

std::string http_date(std::chrono::system_clock::time_point t) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  // floor rounds towards the past, so the time of day stays within 0 to 86399 seconds before 1970
  // too.
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd(day);
  const hh_mm_ss hms(secs - day);
  const std::int64_t n = day.time_since_epoch().count();
  // Day 0 was a Thursday, index 4; adding 7 keeps negative days in range: -1 gives (-1 + 11) % 7 =
  // 3, Wed.
  const auto weekday = static_cast<std::size_t>(((n % 7) + 7 + 4) % 7);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday], static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::string http_date() { return http_date(std::chrono::system_clock::now()); }

}  // namespace filemanager::http::date
