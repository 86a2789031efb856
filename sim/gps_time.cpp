// Days from civil dates after H. Hinnant's era arithmetic: a year starts in
// March, so the leap day ends it, and 400-year eras repeat exactly.
#include "sim/gps_time.h"

namespace sim {

int64_t SimDaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = SimFloorDiv(y, 400);
  const int64_t yoe = y - era * 400;                                 // 0..399
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;  // 0..365
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;         // 0..146096
  return era * 146097 + doe - 719468;
}

void SimCivilFromDays(int64_t days, int64_t* y, int* m, int* d) {
  const int64_t z = days + 719468;
  const int64_t era = SimFloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

int64_t SimFloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace sim
