#include "DateTime.h"

#include <time.h>

namespace platform {

TDateTime Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm local {};
  localtime_r(&ts.tv_sec, &local);
  const int sec = local.tm_sec > 59 ? 59 : local.tm_sec;
  // Today lies after 1899, where a time of day simply adds to the date.
  return EncodeDate(static_cast<uint16_t>(local.tm_year + 1900),
                            static_cast<uint16_t>(local.tm_mon + 1), static_cast<uint16_t>(local.tm_mday)) +
         EncodeTime(static_cast<uint16_t>(local.tm_hour), static_cast<uint16_t>(local.tm_min),
                            static_cast<uint16_t>(sec), static_cast<uint16_t>(ts.tv_nsec / 1000000));
}

}  // namespace platform
