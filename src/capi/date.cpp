// RFC2822DateGet: the current local time as an RFC 2822 date-time, the value
// of the Date header.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "kivosmtp.h"

namespace {

constexpr const char *gWeekdayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *gMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

extern "C" KIVOSMTP_API int32_t RFC2822DateGet(char *buffer, int32_t size) {
    if (buffer == nullptr || size <= 0) return 0;
    const time_t now = std::time(nullptr);
    tm local{};
    tzset();
    localtime_r(&now, &local);

    // The offset comes from the conversion itself (tm_gmtoff), which is exact
    // for every zone; `timezone` less one hour in summer is wrong where the
    // summer shift is not a whole hour or the standard offset has changed.
    const long west = -local.tm_gmtoff;
    const char sign = west > 0 ? '-' : '+';
    const long magnitude = std::labs(west);
    std::snprintf(buffer, static_cast<size_t>(size), "%s, %02d %s %d %02d:%02d:%02d %c%02ld%02ld",
                  gWeekdayNames[local.tm_wday], local.tm_mday, gMonthNames[local.tm_mon],
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, sign, magnitude / 3600,
                  magnitude % 3600 / 60);
    return 0;
}
