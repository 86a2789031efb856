// Position quality control of the fix output: the DOP, altitude and speed
// check that holds the filter in its start-up handling, the three- and
// four-satellite jump and ellipse check that switches the position off, and
// the stored last good fix and last fix they compare against. Works on the
// engine's navigation fields and the context's fix record; never allocates.
#pragma once

#include <cstdint>

#include "engine/navigation/nav_engine_fields.h"

constexpr uint16_t kQcReleaseEpochs = 29;  // above this the hold and switch-off are released
constexpr double kQcAltitudeMin = -500.0;  // m
constexpr double kQcAltitudeMax = 18288.0;
constexpr double kQcEarthRadius = 6378137.0;  // m

// Distance (whole metres) between two geodetic points {lat, lon} (rad), the
// engine's small-angle form: the cosine of a's latitude scales both
// differences. 0, -1 for a null pointer.
int32_t VlNavDistanceMeters(const double* pA, const double* pB, uint32_t* pDistance);
int32_t VlNavQualityControlByDop(VlNavEngineFields* pEngine);
int32_t VlNav34SvQualityControl(VlNavEngineFields* pEngine);
int32_t VlNavSaveLastGoodFix(VlNavEngineFields* pEngine);
int32_t VlNavSaveLastFix(VlNavEngineFields* pEngine);
