// Geometry and Doppler screening of the satellites an autonomous search
// would request: validity of each candidate's predicted state, the coarse
// receiver position on a 5-degree grid from the Dopplers measured so far,
// the Doppler band each satellite can show from the admissible cells, and
// the 1-kHz window hypotheses kept for the next search. Uses the first
// fix's Doppler-spread cost functions, the raw search's interpolation and
// window order, and dsp trigonometry; never allocates.
#pragma once

#include <cstdint>

#include "engine/acquisition/raw_search_auto.h"
#include "engine/aiding/orbit.h"
#include "engine/navigation/agps_aiding.h"
#include "engine/navigation/first_fix_autonomous.h"

constexpr int32_t kDoppHypoRows = 33;  // PRN 1 to 33
constexpr int32_t kDoppHypoCols = 29;  // windows centred at -14000 + 1000 j Hz
constexpr int32_t kDoppHypoCentreCol = 14;
constexpr float kDoppHypoMargin = 700.0f;          // Hz on each side of a window centre
constexpr float kDoppSpreadAdmissible = 47.5734f;  // m/s: 250 Hz of Doppler disagreement
constexpr double kDoppScreenRadius = 6400000.0;    // m, the sphere of the grid
constexpr double kDoppToLimit = -5.0;              // Hz per m/s of the band limits
constexpr int32_t VL_DOPP_SCREEN_INVALID = -6;
constexpr int32_t VL_DOPP_SCREEN_NO_STATE = -3;

// One byte per PRN row and window column: 1 allows the window.
struct SvDoppHypoTable {
    uint8_t rows[kDoppHypoRows][kDoppHypoCols];
};
static_assert(sizeof(SvDoppHypoTable) == 957, "hypothesis table layout");

// Cells admitted by the coarse position search (1 admissible).
struct DoppCellMask {
    uint8_t cells[kFfGridRows][kFfGridCols];
};

// The check record: the measured satellites (and, behind them, the one
// being screened), and the coarse position found.
struct DoppSpCheckRecord {
    DoppSpreadCheck check;
    float latitude;   // rad
    float longitude;  // rad
};

// Returns the last component of the unit vector.
double NormalizeVec(const double* pVector, double* pOut);
int32_t DotProductVecforAngle(const double* a, const double* b, float* pOut);
int32_t Xyz2Sphere(const double* pVector, double* pRadius, double* pAzimuth, double* pPolar);
int32_t Sphere2Xyz(double* pVector, double radius, double azimuth, double polar);
// k, i, j are PRNs (1..32) into the 33 states; -6 for any other.
int32_t Calc_angle_of_wedge(double* pAngle, double* pHalfAngle, const VlSatPosVel* pStates, int32_t unused, int32_t k,
                            double a, int32_t i, int32_t j);

// -6 when the PRN is outside 1..32, its state is invalid, or its candidate is done.
int32_t CheckShortSvIdValidity(const NcfixCandidateTable* pCandidates, int32_t prn, const VlSatPosVel* pStates);
// The same for entry index of a requested list; an invalid state counts
// in *pInvalid. -6 when the requested satellite is not acceptable.
int32_t CheckReqSvIdValidity(const NcfixCandidateTable* pCandidates, const AgpsAiding* pRequest, int32_t index,
                             const VlSatPosVel* pStates, uint8_t* pInvalid);
int32_t CheckReqSvIdValidity1(const NcfixCandidateTable* pCandidates, const uint8_t* pPrns, int32_t count,
                              int32_t index, const VlSatPosVel* pStates, uint8_t* pInvalid);
bool VlDoppScreenStateValid(const VlSatPosVel* pStates, int32_t prn);

// 2 to 15 measurements by index; satellites without a valid state are left
// out. -6 for another count or fewer than 2 usable.
int32_t PrepareForDoppSpCheck(DoppSpCheckRecord* pRecord, const SVDataCoarse* pMeas, const int16_t* pIndex,
                              const VlSatPosVel* pStates, int32_t count, int32_t unused,
                              const NcfixCandidateTable* pCandidates);
// Places the PRN's state behind the measured satellites; -3 when invalid.
int32_t PrepareDopDisqCheck(DoppSpCheckRecord* pRecord, int32_t prn, const VlSatPosVel* pStates, int32_t unused,
                            const NcfixCandidateTable* pCandidates);
// Coarse position into the record, admissible cells into the mask; -6 when
// the preparation fails or no cell qualifies.
int32_t CoarsPosSrchEqDoppSprd(DoppSpCheckRecord* pRecord, DoppCellMask* pMask, const SVDataCoarse* pMeas,
                               const int16_t* pIndex, const VlSatPosVel* pStates, int32_t count,
                               const NcfixCandidateTable* pCandidates);
// Row PRN: column j is 1 when low <= D + 700 and high >= D - 700 for its
// centre D. -6 for a PRN outside 1..33.
int32_t SetSvDoppHypoTbl(int32_t prn, SvDoppHypoTable* pTable, float low, float high);
// The band of one satellite over the admissible cells into its row; -6
// with no admissible cell, -3 when its state is invalid.
int32_t DisqualSatByDoppler(DoppSpCheckRecord* pRecord, const DoppCellMask* pMask, int32_t prn,
                            const VlSatPosVel* pStates, const NcfixCandidateTable* pCandidates,
                            SvDoppHypoTable* pTable);
// Clears the table, then gives every candidate not done the band
// -(a + b) .. a + b Hz (a the Doppler reach, b the drift allowance).
int32_t ResetSvDoppHypoTbl(const NcfixCandidateTable* pCandidates, SvDoppHypoTable* pTable, float a, float b);
int32_t ResetSvDoppHypTblLine(SvDoppHypoTable* pTable, int32_t prn);
// The aiding list of the candidates whose rows allow window w (1..29, the
// search's window order), each with the given Doppler; -6 for another window.
int32_t FilterSvIdDopplerByTable(const NcfixCandidateTable* pCandidates, SvDoppHypoTable* pTable, AgpsAiding* pAiding,
                                 const SVDataCoarse* pFound, int32_t foundCount, int32_t clearFound, float doppler,
                                 int32_t window, uint16_t* pCount);
