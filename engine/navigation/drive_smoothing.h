// The track smoother between the fused position and the fix: the last 13
// positions of the track in a local plane, a rate-limited filter on the
// direction of travel, a direction hold while the receiver creeps or stands,
// the reported speed's filter, a straight-line prediction of the track
// blended with the measured point, and the frozen output of a standing
// vehicle. Uses the dsp straight-line fit and the WGS-84 transforms; works
// in its own record inside the context; never allocates.
#pragma once

#include <cstdint>

#include "engine/navigation/tracking.h"
#include "engine/navigation/user_pos_traject.h"
#include "engine/runtime/gps_time.h"

constexpr int32_t kDriveRingSize = 13;
constexpr int32_t kDriveHeadingHistory = 5;
constexpr double kDrivePlaneRadius = 6400000.0;  // m, of the local plane
constexpr int32_t kDriveMaxFitPoints = 12;

struct VlDrivePoint {
    double north;  // m
    double east;
    double altitude;
};

struct VlDriveRingPoint {
    double time;  // GPS seconds of week with the nanoseconds
    double east;  // m
    double north;
};

struct VlDriveHeadingEntry {
    double angle;       // rad, counter-clockwise from east
    int32_t epochMark;  // epoch count - 1 when recorded
};

struct VlDriveSmoothing {
    int32_t pointCount;  // points since the track start; ring slot = count mod 13
    uint16_t standstillCountdown;
    int16_t trackStarts;             // 0 until a track is started, then 1
    int16_t headingIndex;            // newest heading-history slot, 0..4
    int32_t directionChangeCounter;  // 0..32766
    double eastFitSize;
    double northFitSize;
    double smootherSpeed;  // m/s
    double outputSpeed;    // m/s, the fix's and the prediction's speed
    double lastDirection;  // rad
    double driveAngle;     // rad, the filtered direction of travel
    double holdWindow;     // a hold starts only while above 1 at the start of an epoch
    double holdCredit;
    double holdFlag;     // 1.0 while a direction hold runs
    double trackCosine;  // cosine of the latitude at the track start
    VlDrivePoint smoothed;
    VlDrivePoint prevSmoothed;
    VlDrivePoint standstill;
    VlDrivePoint advanced;  // the smoothed point carried forward by the data age
    VlDrivePoint prevAdvanced;
    VlDrivePoint standstillAdvanced;
    double fitTimes[kDriveRingSize];
    double fitValues[kDriveRingSize];
    VlDriveRingPoint ring[kDriveRingSize];
    VlDriveRingPoint holdAnchor;
    VlDriveHeadingEntry headings[kDriveHeadingHistory];
    double smoothedAltitude;  // m
    double standstillTime;    // latest standing epoch time within a hold; 0 none
    uint16_t altitudeCountdown;
    uint8_t speedClass;  // of the navigation output parameters
    // Read by the fix output and the prediction beside the record.
    double driveHeading;         // rad
    double smoothedVelocity[2];  // m/s, north and east, behind the context's smoothedSpeed
};

// x reduced into [0, period).
double Modulu_Double(double x, double period);
int32_t CalcSmoothAlfa(double acceleration, double* pGain);
int32_t FilterSpeedForNavOutput(const VlDriveSmoothing* pRecord, double newSpeed, double previousSpeed, double* pSpeed);
// 1 to end the direction hold at time t (s of week), else 0.
int32_t ExitFixedAzimuthCondition(const VlDriveSmoothing* pRecord, double t);
// previous moved by gain towards next, the step limited to maxStepDeg.
int32_t FilterAngle(double next, double previous, double gain, double maxStepDeg, double* pAngle);
// Straight-line fit over the last n ring points of one axis (1 north, 0
// east): slope (m/s) and value at the newest point's time; both 0 when the
// fit fails. dropFlag 1 leaves out points more than 8 s older than the newest.
int32_t SmoothTrackDriveCalcPolFitDel(VlDriveSmoothing* pRecord, int32_t n, double* pSlope, double* pOffset,
                                      int32_t axis, uint8_t dropFlag);
// The whole track moved from one ECEF position to another (a standing
// position released to the ranges' own): its points and stages move along,
// so that the fits take the jump for no motion. 0; -1 for a null argument.
int32_t ShiftDriveTrack(VlDriveSmoothing* pRecord, const double* pFromEcef, const double* pToEcef);
// The smoothed horizontal velocity behind the context's smoothedSpeed. 0.
int32_t UpdateDriveTrajAngle(VlTracking* pContext, VlDriveSmoothing* pRecord);
// One epoch: writes the smoothed (pOriginLla) and the advanced (pFusedLla)
// latitude, longitude (rad) and altitude (m). 0 for a repeated time, a
// standing or a mean output; -6 when time went backwards; otherwise the
// last straight-line fit's result.
int32_t SmoothTrackDriveWP(VlTracking* pContext, VlDriveSmoothing* pRecord, const AgpsTime* pTime,
                           const double* pFusedEcef, const VlUserPosTraject* pVelTraject, double standingFlag,
                           double velQuality, int32_t epochCount, double* pOriginLla, double* pFusedLla,
                           double* pHoldFlag, double dataAgeS);
