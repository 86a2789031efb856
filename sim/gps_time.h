// Calendar and integer time arithmetic of the simulated sky: days between
// civil dates (proleptic Gregorian) and back, and division rounded towards
// minus infinity for times before an epoch. The one home of both for sim/.
// Uses nothing else of the project; never reads the machine's clock or zone.
#pragma once

#include <cstdint>

namespace sim {

// Days from 1970-01-01 to the civil date y-m-d (negative before it).
int64_t SimDaysFromCivil(int64_t y, int m, int d);

// Civil date of a day count from 1970-01-01.
void SimCivilFromDays(int64_t days, int64_t* y, int* m, int* d);

// Days from 1970-01-01 to the GPS epoch, 1980-01-06.
constexpr int64_t kGpsEpochDays = 3657;

// floor(a / b) for b > 0 or b < 0 (b != 0).
int64_t SimFloorDiv(int64_t a, int64_t b);

}  // namespace sim
