// Navigation helpers of the flow manager: the altitude-aiding decision for
// the next solution (terrain database, blended altitude constraint or none),
// the flat distance between two positions, the per-satellite ephemeris
// validity and whether the engine wants ephemeris now, the clearing of the
// current results, and the coprocessor's work-area sizes. Uses the aiding
// data manager, the height database and the engine record; never allocates.
#pragma once

#include <cstdint>

#include "engine/aiding/ephemeris.h"
#include "engine/core/agps_data.h"
#include "engine/runtime/gps_time.h"

constexpr double kFmRadToDeg = 57.29577951308232;
constexpr double kFmEarthRadiusM = 6378137.0;  // WGS-84 semi-major axis
constexpr int16_t kFmNoAltitudeConstraint = static_cast<int16_t>(0x8000);

// Positions: {latitude, longitude, altitude}; radians except where noted.

// 1 when the height database is enabled and answered at the position
// (degrees, degrees, m) with a quality other than -1; the height and quality
// land in the record. 0 otherwise.
int32_t IsDatabaseLatitudeValid(VlAgpsData* pData, const double* pPositionDeg);
// Distance (m, truncated) of a flat model scaled by the cosine of a's latitude.
int32_t FmCalcDistanceMeters(const double* pA, const double* pB, uint32_t* pDistance);
// Sets the altitude-aiding word and the record's altitude constraint for the
// next solution from the fix position, its agreement limit, geometry value
// and HDOP. 0, or -1 when the distance cannot be computed.
int32_t FmCheckAndSetAltParams(VlAgpsData* pData, const double* pPosition, double agreementLimit, double geometryValue,
                               double hdop, int32_t* pAidingWord);
// Altitude-request word after a fix: 0 terrain covers it, 2 aiding wanted, 1 not.
void FmUpdateAltRequestFlag(VlAgpsData* pData, const NavFixRecord* pFix, int32_t aidingWord, uint32_t* pResult);
// Clears the current measurement set, the fix and the capture request's list.
int32_t ClearNavResults(VlAgpsData* pData);
// 1 when the manager holds unexpired ephemeris for the PRN and its slot is
// present and healthy.
int32_t IsSatelliteValidByEphemeris(VlAdm* pAdm, const VlAgpsEphemerisCollection* pCollection, AgpsTime time,
                                    uint8_t prn);
// ORs bit PRN - 1 of every satellite of the capture request's aiding list
// without valid ephemeris into the mask; the collection fetch's result.
int32_t CheckValidEphemeris(VlAgpsData* pData, uint32_t* pMask);
// 1 when the engine wants ephemeris now (any thread).
int32_t VlAgpsIsEphemerisRequested(VlAgpsData* pData);

// The GPS time of a hardware time record.
AgpsTime VlFmGpsTimeOf(const VlHardwareTimeRef& ref);

uint32_t AutonomousNCFixSize();
uint32_t BitDetectSize();
uint32_t MaxCoprocessorSize(uint32_t a, uint32_t b);
