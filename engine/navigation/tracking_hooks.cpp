// The seams wired to the track bookkeeping's modules. Their records live in
// the context's opaque storage: an unsigned char array implicitly holds the
// trivial records laid over it.
#include "engine/navigation/tracking_hooks.h"

#include <new>
#include <type_traits>

#include "engine/navigation/altitude_3sat.h"
#include "engine/navigation/coarse_time.h"
#include "engine/navigation/drive_smoothing.h"
#include "engine/navigation/heading_absorber.h"
#include "engine/navigation/track_status.h"

namespace {

// Each context holds its own set of these three records, laid over its trackBookkeeping bytes. A
// seam passes its module just the member it works on, and clearing the bytes restarts all three
// together.
struct VlTrackBookkeeping {
    VlTrackStatusState status;
    VlDriveSmoothing drive;
    VlAltitudeAfter3Sats altitude;
};
// Stops the build when a module's record outgrows the 4096 bytes, since Book would otherwise reach
// into memory past the array.
static_assert(sizeof(VlTrackBookkeeping) <= kTrackBookkeepingBytes, "the context's storage holds the records");
// Being trivial lets the records exist in plain bytes without a constructor run and be reset by a
// memset of the storage.
static_assert(std::is_trivially_copyable_v<VlTrackBookkeeping> &&
              std::is_trivially_default_constructible_v<VlTrackBookkeeping>);

// The caller checks t for null first. The context aligns the storage to 16 bytes, and std::launder
// yields a pointer to the record itself instead of to the array's bytes.
VlTrackBookkeeping* Book(VlTracking* t)
{
    return std::launder(reinterpret_cast<VlTrackBookkeeping*>(t->trackBookkeeping));
}

// The fix output and the prediction read the drive smoothing's results beside the context.
void TakeDriveOutputs(VlTracking* t)
{
    const VlDriveSmoothing& d = Book(t)->drive;
    t->driveHeading = d.driveHeading;
    t->driveOutputSpeed = d.outputSpeed;
    t->driveTrackStarts = d.trackStarts;
    t->driveSmoothedAltitude = d.smoothedAltitude;
}

int32_t AltitudeAfter3Sats(VlNavEngineFields* e, void*)
{
    if (e == nullptr || e->pTracking == nullptr) return -1;
    return HandleAltitudeAfter3SatsTrack(e, &Book(e->pTracking)->altitude);
}

// The outputs are taken whatever rc says, so the context's copies match the record after a failed
// update too.
int32_t DriveAngle(VlTracking* t)
{
    if (t == nullptr) return -1;
    const int32_t rc = UpdateDriveTrajAngle(t, &Book(t)->drive);
    TakeDriveOutputs(t);
    return rc;
}

int32_t Quality(VlTracking* t, TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov, const VlVelQualityArgs* a,
                double* pQuality, double* pDeviation, int16_t* pStatus)
{
    if (t == nullptr || a == nullptr) return -1;
    // The arguments are const but the quality step takes a pointer, so it gets this local copy.
    // Whatever it writes there does not reach the filter.
    int16_t beyond = a->beyondCount;
    return CalcV_BQualParamas(t, &Book(t)->status, pMat, pCov, a->m, a->r1, a->r2, pQuality, pDeviation, pStatus,
                              a->factor, a->meanZ, a->spreadZ, a->medianRemoved, a->speedAfter, a->speedBefore, &beyond,
                              a->epochCount);
}

int32_t HdopRing(VlTracking* t, int16_t altitudeRow)
{
    if (t == nullptr) return -1;
    return UpdateTrackStatusByHdop(t, &Book(t)->status, static_cast<uint8_t>(altitudeRow));
}

int32_t Smooth(VlTracking* t, const AgpsTime* pTime, const double* pFused, const VlUserPosTraject* pVel,
               double standing, double quality, int32_t epochCount, double* pOriginLla, double* pFusedLla,
               double* pHold, double dataAgeS)
{
    if (t == nullptr) return -1;
    const int32_t rc = SmoothTrackDriveWP(t, &Book(t)->drive, pTime, pFused, pVel, standing, quality, epochCount,
                                          pOriginLla, pFusedLla, pHold, dataAgeS);
    TakeDriveOutputs(t);
    return rc;
}

// Sets just the start count to 0 and leaves the rest of the record as it stands; taking the
// outputs at once shows the 0 in the context as well.
int32_t RestartDrive(VlTracking* t)
{
    if (t == nullptr) return -1;
    Book(t)->drive.trackStarts = 0;
    TakeDriveOutputs(t);
    return 0;
}

int32_t ShiftDrive(VlTracking* t, const double* pFromEcef, const double* pToEcef)
{
    if (t == nullptr) return -1;
    return ShiftDriveTrack(&Book(t)->drive, pFromEcef, pToEcef);
}

}  // namespace

// Designated initialisers have to follow the order of declaration in VlTrackingHooks. The table is
// not const, so a slot such as preparedRows can be filled at run time.
VlTrackingHooks gVlTrackingHooks = {
    .preparedRows = nullptr,
    .handleAltitudeAfter3SatsTrack = AltitudeAfter3Sats,
    .updateDriveTrajAngle = DriveAngle,
    .handleKVDeacceleration = HandleKVDeacceleration,
    .directionAbsorber = DirectionAbsorber,
    .calcStdAfter = CalcStdAfter,
    .calcVBQualParamas = Quality,
    .updateTrackStatusByHdop = HdopRing,
    .smoothTrackDriveWP = Smooth,
    .restartDriveTrack = RestartDrive,
    .shiftDriveTrack = ShiftDrive,
    .coarseTimeNavSolutionSM = &CoarseTimeNavSolutionSM,
};
