/*
 * Finds a first position without a prior one, from the Dopplers and code ranges of a few
 * satellites. NavFirstFixAutonomous3Sat carves its blocks from the caller's pad, prepares ranges
 * and satellite states, and has GridScan score a five-degree grid over the Earth. A cell is cheap
 * when its satellites agree with one another on velocity and on range residual. Refine then shifts
 * the best cell by a fraction of a cell, and the point goes to the range solver through the fix
 * record. The cells share one residual array, which each evaluation overwrites. The two
 * Doppler-check functions score a cell from a satellite list of their own and take no part in this
 * sequence.
 */
#include "engine/navigation/first_fix_autonomous.h"

#include <cmath>
#include <numbers>

#include "engine/runtime/memory.h"
#include "engine/runtime/work_pad.h"

// Divisions: the tables; the cost functions; the grid scan and its
// refinement; the main sequence.

const float phase_table[kFfPhaseTableSize] = {
    -1.0f,      -0.99905f, -0.99619f, -0.99144f, -0.98481f,  -0.9763f,   -0.96593f, -0.95372f, -0.93969f,  -0.92388f,
    -0.90631f,  -0.88701f, -0.86603f, -0.84339f, -0.81915f,  -0.79335f,  -0.76604f, -0.73728f, -0.70711f,  -0.67559f,
    -0.64279f,  -0.60876f, -0.57358f, -0.5373f,  -0.5f,      -0.46175f,  -0.42262f, -0.38268f, -0.34202f,  -0.30071f,
    -0.25882f,  -0.21644f, -0.17365f, -0.13053f, -0.087156f, -0.043619f, 0.0f,      0.043619f, 0.087156f,  0.13053f,
    0.17365f,   0.21644f,  0.25882f,  0.30071f,  0.34202f,   0.38268f,   0.42262f,  0.46175f,  0.5f,       0.5373f,
    0.57358f,   0.60876f,  0.64279f,  0.67559f,  0.70711f,   0.73728f,   0.76604f,  0.79335f,  0.81915f,   0.84339f,
    0.86603f,   0.88701f,  0.90631f,  0.92388f,  0.93969f,   0.95372f,   0.96593f,  0.9763f,   0.98481f,   0.99144f,
    0.99619f,   0.99905f,  1.0f,      0.99905f,  0.99619f,   0.99144f,   0.98481f,  0.9763f,   0.96593f,   0.95372f,
    0.93969f,   0.92388f,  0.90631f,  0.88701f,  0.86603f,   0.84339f,   0.81915f,  0.79335f,  0.76604f,   0.73728f,
    0.70711f,   0.67559f,  0.64279f,  0.60876f,  0.57358f,   0.5373f,    0.5f,      0.46175f,  0.42262f,   0.38268f,
    0.34202f,   0.30071f,  0.25882f,  0.21644f,  0.17365f,   0.13053f,   0.087156f, 0.043619f, 0.0f,       -0.043619f,
    -0.087156f, -0.13053f, -0.17365f, -0.21644f, -0.25882f,  -0.30071f,  -0.34202f, -0.38268f, -0.42262f,  -0.46175f,
    -0.5f,      -0.5373f,  -0.57358f, -0.60876f, -0.64279f,  -0.67559f,  -0.70711f, -0.73728f, -0.76604f,  -0.79335f,
    -0.81915f,  -0.84339f, -0.86603f, -0.88701f, -0.90631f,  -0.92388f,  -0.93969f, -0.95372f, -0.96593f,  -0.9763f,
    -0.98481f,  -0.99144f, -0.99619f, -0.99905f, -1.0f,      -0.99905f,  -0.99619f, -0.99144f, -0.98481f,  -0.9763f,
    -0.96593f,  -0.95372f, -0.93969f, -0.92388f, -0.90631f,  -0.88701f,  -0.86603f, -0.84339f, -0.81915f,  -0.79335f,
    -0.76604f,  -0.73728f, -0.70711f, -0.67559f, -0.64279f,  -0.60876f,  -0.57358f, -0.5373f,  -0.5f,      -0.46175f,
    -0.42262f,  -0.38268f, -0.34202f, -0.30071f, -0.25882f,  -0.21644f,  -0.17365f, -0.13053f, -0.087156f, -0.043619f,
    0.0f,       0.043619f, 0.087156f, 0.13053f,  0.17365f,   0.21644f,   0.25882f,  0.30071f,  0.34202f,   0.38268f,
    0.42262f,   0.46175f,  0.5f,      0.5373f,   0.57358f,   0.60876f,   0.64279f,  0.67559f,  0.70711f,   0.73728f,
    0.76604f,   0.79335f,  0.81915f,  0.84339f,  0.86603f,   0.88701f,   0.90631f,  0.92388f,  0.93969f,   0.95372f,
    0.96593f,   0.9763f,   0.98481f,  0.99144f,  0.99619f,   0.99905f,   1.0f,
};

// Indexed by whole degrees of absolute latitude, from the equatorial radius at 0 to the polar
// radius at 90; RadiusAt depends on this one-degree spacing.
const double earth_rad_by_el[kFfEarthRadTableSize] = {
    6378137.00000000, 6378130.54094706, 6378111.17146046, 6378078.91454842, 6378033.80853000, 6377975.90699308,
    6377905.27873567, 6377822.00769038, 6377726.19283240, 6377617.94807076, 6377497.40212309, 6377364.69837401,
    6377219.99471711, 6377063.46338080, 6376895.29073799, 6376715.67709988, 6376524.83649393, 6376322.99642622,
    6376110.39762831, 6375887.29378894, 6375653.95127056, 6375410.64881116, 6375157.67721143, 6374895.33900762,
    6374623.94813035, 6374343.82954963, 6374055.31890639, 6373758.76213089, 6373454.51504825, 6373142.94297156,
    6372824.42028286, 6372499.33000238, 6372168.06334648, 6371831.01927471, 6371488.60402634, 6371141.23064692,
    6370789.31850535, 6370433.29280176, 6370073.58406699, 6369710.62765398, 6369344.86322165, 6368976.73421193,
    6368606.68732035, 6368235.17196095, 6367862.63972598, 6367489.54384106, 6367116.33861648, 6366743.47889514,
    6366371.41949808, 6366000.61466788, 6365631.51751095, 6365264.57943930, 6364900.24961238, 6364538.97437990,
    6364181.19672621, 6363827.35571705, 6363477.88594938, 6363133.21700502, 6362793.77290886, 6362459.97159240,
    6362132.22436336, 6361810.93538208, 6361496.50114552, 6361189.30997954, 6360889.74154021, 6360598.16632493,
    6360314.94519407, 6360040.42890374, 6359774.95765058, 6359518.86062913, 6359272.45560242, 6359036.04848669,
    6358809.93295050, 6358594.39002924, 6358389.68775540, 6358196.08080528, 6358013.81016266, 6357843.10280009,
    6357684.17137809, 6357537.21396300, 6357402.41376376, 6357279.93888811, 6357169.94211865, 6357072.56070905,
    6356987.91620080, 6356916.11426082, 6356857.24454012, 6356811.38055386, 6356778.57958287, 6356758.88259695,
    6356752.31420000,
};

namespace {

// Must stay equal to the latitude that SinLat(1) stands for. It is used only when row 0 is the
// best cell and its northern neighbour is scored.
constexpr float kFfRowOneLat = -1.4398967027664185f;     // rad, -82.5 degrees
constexpr float kFfColMinusOneLon = 6.195918560028076f;  // rad, 355 degrees
// A refinement further than one cell is not a minimum between the
// neighbours, and past the poles it would index beyond the radius table.
constexpr float kFfMaxOffset = 1.0f;

// The table holds the sine from -90 degrees in steps of 2.5, so entry 2 * row + 1 is the sine of
// -87.5 + 5 * row degrees. Rows are therefore cell centres and none lies on a pole.
float SinLat(int32_t row)
{
    return phase_table[2 * row + 1];
}
// An offset of 18 rows is 36 entries or 90 degrees, which turns the sine into the cosine of the
// same latitude.
float CosLat(int32_t row)
{
    return phase_table[2 * (row + 18) + 1];
}
// Entry 72 is the sine of 90 degrees, so column 0 gives 1 and each column adds 5 degrees. Column
// -1 reads entry 70, the cosine of -5 degrees, which is the same direction as 355.
float CosLon(int32_t col)
{
    return phase_table[2 * (col + 36)];
}
float SinLon(int32_t col)
{
    return phase_table[2 * (col + 18)];
}

// Column -1 is allowed so that the western neighbour of column 0 can be scored without wrapping;
// there is no such margin for rows.
bool CellInTable(int32_t row, int32_t col)
{
    return row >= 0 && row < kFfGridRows && col >= -1 && col < kFfGridCols;
}

// The table radius at a latitude (rad): absolute degrees rounded half up.
double RadiusAt(float lat)
{
    const float deg = std::fabs(static_cast<float>(lat * 180.0 / std::numbers::pi));
    // Adding a half and cutting off rounds to the nearest degree: 47.6 becomes 48.1 and picks
    // entry 48.
    int32_t index = static_cast<int32_t>(deg + 0.5f);
    // A refinement next to a pole can pass 90 degrees: 87.5 plus a full cell is 92.5, which would
    // index beyond the table.
    if (index > kFfEarthRadTableSize - 1) index = kFfEarthRadTableSize - 1;
    return earth_rad_by_el[index];
}

// Implied receiver velocity (m/s) of one satellite seen from p.
double Implied(const FirstFixSatEntry& e, const double* p, double* pRho)
{
    const double d[3] = {e.position[0] - p[0], e.position[1] - p[1], e.position[2] - p[2]};
    const double rho = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    *pRho = rho;
    // The Doppler term and the satellite's own velocity along the line of sight cancel at the
    // right position. What remains is the receiver's motion plus a clock part common to all
    // satellites, so a receiver at rest gives equal values there and unequal ones elsewhere.
    return e.doppler * kFfWavelength + (d[0] * e.velocity[0] + d[1] * e.velocity[1] + d[2] * e.velocity[2]) / rho;
}

// The vertex of the parabola through (-1, a), (0, b), (1, e), in double.
float ParabolaOffset(float a, float b, float e)
{
    // With a = 3, b = 1 and e = 2 the denominator is 3 and the offset (3 - 2) / 2 / 3 = 0.17,
    // towards the lower neighbour. A zero denominator means the three points lie on a line with no
    // vertex, and the centre is kept.
    const double den = static_cast<double>(a) + e - 2.0 * b;
    if (den == 0.0) return 0.0f;
    return static_cast<float>((static_cast<double>(a) - e) / 2.0 / den);
}

// A NaN fails both comparisons and comes out unchanged, which is why Refine replaces it
// beforehand.
float Clamp(float v)
{
    return v > kFfMaxOffset ? kFfMaxOffset : (v < -kFfMaxOffset ? -kFfMaxOffset : v);
}

// The sphere point of a cell, products in single precision.
void SpherePoint(double radius, int32_t row, int32_t col, double* p)
{
    // Near 6.4 million metres a float resolves half a metre, which is far finer than a five-degree
    // cell needs.
    const float r = static_cast<float>(radius);
    p[0] = static_cast<double>(r * CosLat(row) * CosLon(col));
    p[1] = static_cast<double>(r * CosLat(row) * SinLon(col));
    p[2] = static_cast<double>(r * SinLat(row));
}

}  // namespace

// The cost is the spread of the implied velocities times the spread of the range residuals. A
// spread ignores whatever all satellites have in common, so neither the receiver's clock offset
// nor its drift has to be known. Being a product, the cost is also near zero when only one of the
// two agrees.
int32_t CalcStdVelocity3Sats(FirstFixContext* pCtx, double, float, float lat, int32_t row, int32_t col, double* pCost,
                             float* pMean, double* pResiduals, double* pPoint, int16_t* pFlag)
{
    // Nothing has been written at this point, so a caller that ignores the result sees its own
    // initial values.
    if (!CellInTable(row, col)) return -6;
    // The latitude only selects the radius; the direction comes from row and column, so the two
    // have to describe the same cell.
    const double r = RadiusAt(lat);
    const double cl = CosLat(row);
    pPoint[0] = cl * r * CosLon(col);
    pPoint[1] = cl * r * SinLon(col);
    pPoint[2] = static_cast<double>(SinLat(row)) * r;
    *pFlag = 0;
    const int32_t n = pCtx->count < kFirstFixMaxSats ? pCtx->count : kFirstFixMaxSats;
    double u[kFirstFixMaxSats] = {};
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const FirstFixSatEntry& e = pCtx->entries[i];
        double rho = 0.0;
        u[i] = Implied(e, pPoint, &rho);
        const double sp = e.position[0] * pPoint[0] + e.position[1] * pPoint[1] + e.position[2] * pPoint[2];
        // One satellite too low for this cell flags the whole cell. The loop still goes on, so
        // cost and mean cover all satellites and the caller decides whether the flag counts.
        if (sp / (rho * kFfSphereRadius) < kFfVisibleRatio) *pFlag = -1;
        sum += u[i];
        pResiduals[i] = e.noAmbigRange - rho;
    }
    *pMean = n > 0 ? static_cast<float>(sum / n) : 0.0f;
    *pCost = STD_Double(u, n) * STD_Double(pResiduals, n);
    return 0;
}

// Applies the same velocity model at a free latitude and longitude. The refined point lies between
// grid cells, so the sines are computed here instead of read from the table, and neither residuals
// nor visibility are evaluated.
int32_t CalcStdVelocityFloat(FirstFixContext* pCtx, double, float lon, float lat, float* pSpread, float* pMean,
                             double* pPoint)
{
    const double r = RadiusAt(lat);
    pPoint[0] = std::cos(lat) * r * std::cos(lon);
    pPoint[1] = std::cos(lat) * r * std::sin(lon);
    pPoint[2] = std::sin(lat) * r;
    const int32_t n = pCtx->count < kFirstFixMaxSats ? pCtx->count : kFirstFixMaxSats;
    double u[kFirstFixMaxSats] = {};
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        double rho = 0.0;
        u[i] = Implied(pCtx->entries[i], pPoint, &rho);
        sum += u[i];
    }
    *pSpread = static_cast<float>(STD_Double(u, n));
    *pMean = n > 0 ? static_cast<float>(sum / n) : 0.0f;
    return 0;
}

// Scores a cell by velocity spread alone, for a radius given by the caller instead of one looked
// up by latitude.
int32_t CalcStdVelocity(const DoppSpreadCheck* pEntries, double radius, float, float, int32_t row, int32_t col,
                        float* pSpread, float* pMean, double* pPoint, int16_t* pFlag)
{
    if (!CellInTable(row, col)) return -6;
    SpherePoint(radius, row, col, pPoint);
    *pFlag = 0;
    const int32_t n =
        pEntries->count < 0 ? 0 : (pEntries->count > kFfDoppCheckSats ? kFfDoppCheckSats : pEntries->count);
    double u[kFfDoppCheckSats] = {};
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const FirstFixSatEntry& e = pEntries->entries[i];
        const float sp =
            static_cast<float>(e.position[0] * pPoint[0] + e.position[1] * pPoint[1] + e.position[2] * pPoint[2]);
        // A negative product puts the satellite more than 90 degrees from the cell as seen from
        // the Earth's centre, so it cannot be above the horizon there.
        if (sp < 0.0f) *pFlag = -1;
        double rho = 0.0;
        u[i] = Implied(e, pPoint, &rho);
        sum += u[i];
    }
    *pSpread = static_cast<float>(STD_Double(u, n));
    *pMean = n > 0 ? static_cast<float>(sum / n) : 0.0f;
    return 0;
}

// The mode selects the output. Mode 0 stores the velocity of each satellite in pOut, which then
// needs room for the capped count, and also gives spread and mean. Mode 1 writes one value to pOut
// and leaves spread and mean untouched. Other modes give spread and mean only. The trial point and
// the products stay behind in pCheck in each case.
int32_t CalcStdVelExDoppSprd(double radius, float, float, int32_t row, int32_t col, float* pSpread, float* pMean,
                             int16_t* pFlag, int32_t count, float* pOut, int32_t mode, DoppSpreadCheck* pCheck)
{
    if (!CellInTable(row, col)) return -6;
    const int32_t n = count < 0 ? 0 : (count > kFfDoppCheckSats ? kFfDoppCheckSats : count);
    double* p = pCheck->trialPoint;
    SpherePoint(radius, row, col, p);
    *pFlag = 0;
    double u[kFfDoppCheckSats] = {};
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const FirstFixSatEntry& e = pCheck->entries[i];
        pCheck->products[i] = static_cast<float>(e.position[0] * p[0] + e.position[1] * p[1] + e.position[2] * p[2]);
        if (pCheck->products[i] < 0.0f) *pFlag = -1;
        double rho = 0.0;
        u[i] = Implied(e, p, &rho);
        sum += u[i];
        if (mode == 0) pOut[i] = static_cast<float>(u[i]);
    }
    if (mode == 1) {
        if (n > 0) {
            const FirstFixSatEntry& e = pCheck->entries[n - 1];
            double rho = 0.0;
            // Taking the Doppler term off again leaves the last satellite's own velocity along the
            // line of sight.
            pOut[0] = static_cast<float>(Implied(e, p, &rho) - e.doppler * kFfWavelength);
        }
        return 0;
    }
    *pSpread = static_cast<float>(STD_Double(u, n));
    *pMean = n > 0 ? static_cast<float>(sum / n) : 0.0f;
    return 0;
}

namespace {

struct BestCell {
    int32_t row;
    int32_t col;
    float cost;
    double point[3];
};

// Has to give the same latitude as the table lookup in SinLat, since the radius follows this value
// and the direction follows the row.
float CellLat(int32_t row)
{
    return static_cast<float>(row) * kFfGridStep + kFfGridSouth;
}

// Drops the mean and the visibility flag on purpose of the shape: a neighbour that the scan would
// refuse still supplies its cost to the parabola.
double CellCost(FirstFixContext* pCtx, double* pResiduals, int32_t row, int32_t col, float lat)
{
    double cost = 0.0;
    float mean = 0.0f;
    double point[3];
    int16_t flag = 0;
    const float lon = col < 0 ? kFfColMinusOneLon : static_cast<float>(col) * kFfGridStep;
    CalcStdVelocity3Sats(pCtx, kFfSphereRadius, lon, lat, row, col, &cost, &mean, pResiduals, point, &flag);
    return cost;
}

bool GridScan(FirstFixContext* pCtx, double* pResiduals, BestCell* pBest)
{
    // The start cost is also a ceiling. If no cell gets below it, the row stays at -1 and the scan
    // reports failure.
    pBest->cost = kFfGridStartCost;
    pBest->row = pBest->col = -1;
    for (int32_t row = 0; row < kFfGridRows; ++row) {
        const float lat = CellLat(row);
        for (int32_t col = 0; col < kFfGridCols; ++col) {
            double cost = 0.0;
            float mean = 0.0f;
            double point[3];
            int16_t flag = 0;
            CalcStdVelocity3Sats(pCtx, kFfSphereRadius, static_cast<float>(col) * kFfGridStep, lat, row, col, &cost,
                                 &mean, pResiduals, point, &flag);
            // A cell must have a plausible mean velocity and all satellites visible before its
            // cost counts. A NaN cost fails the comparison and cannot win.
            if (mean > -kFfGridMeanLimit && mean < kFfGridMeanLimit && flag == 0 &&
                cost < static_cast<double>(pBest->cost)) {
                pBest->row = row;
                pBest->col = col;
                pBest->cost = static_cast<float>(cost);
                for (int32_t k = 0; k < 3; ++k) pBest->point[k] = point[k];
            }
        }
    }
    return pBest->row >= 0;
}

// Latitude and longitude (rad) of the refined best cell.
void Refine(FirstFixContext* pCtx, double* pResiduals, const BestCell& best, float* pLat, float* pLon)
{
    const float c0 = best.cost;
    float fLat;
    // A polar row has a neighbour on one side only, so the offset is the best cell's share of the
    // two costs. With costs 2 and 6 it is 2 / 8 = 0.25 cell, moving -87.5 to -86.25 degrees; the
    // last row does the same southwards.
    if (best.row == 0) {
        const float cn = static_cast<float>(CellCost(pCtx, pResiduals, 1, best.col, kFfRowOneLat));
        fLat = c0 / (c0 + cn);
    } else if (best.row == kFfGridRows - 1) {
        const float cs = static_cast<float>(CellCost(pCtx, pResiduals, best.row - 1, best.col, CellLat(best.row - 1)));
        fLat = -c0 / (c0 + cs);
    } else {
        const float cs = static_cast<float>(CellCost(pCtx, pResiduals, best.row - 1, best.col, CellLat(best.row - 1)));
        const float cn = static_cast<float>(CellCost(pCtx, pResiduals, best.row + 1, best.col, CellLat(best.row + 1)));
        fLat = ParabolaOffset(cs, c0, cn);
    }
    // 0/0 from two perfect cells is not an offset.
    if (std::isnan(fLat)) fLat = 0.0f;
    const float lat = CellLat(best.row);
    // The west side may become -1, which the tables cover, while the east side has to wrap to
    // column 0.
    const int32_t west = best.col - 1;
    const int32_t east = (best.col + 1) % kFfGridCols;
    const float cw = static_cast<float>(CellCost(pCtx, pResiduals, best.row, west, lat));
    const float ce = static_cast<float>(CellCost(pCtx, pResiduals, best.row, east, lat));
    // Costs of 3, 1 and 2 from west to east give 0.17 cell, so column 20 becomes about 100.8
    // degrees. A westward shift from column 0 gives a negative longitude, which does no harm
    // because only its sine and cosine are taken.
    const float fLon = ParabolaOffset(cw, c0, ce);
    *pLon = (static_cast<float>(best.col) + Clamp(fLon)) * kFfGridStep;
    *pLat = (static_cast<float>(best.row) + Clamp(fLat)) * kFfGridStep + kFfGridSouth;
}

// The pointers lead into the caller's pad and own nothing; they are valid only as long as that pad
// is.
struct FirstFixBlocks {
    void* reserved;
    VlSatPosVel* states;
    InitialFixMeasurementBlock* block;
    FirstFixContext* context;
};

constexpr uint32_t kStatesBytes = static_cast<uint32_t>(sizeof(VlSatPosVel)) * kFirstFixMaxSats;

}  // namespace

// The sum has to match the allocations in NavFirstFixAutonomous3Sat block for block. A block added
// there but not here makes the allocation fail with -3 on a pad of exactly this size.
uint32_t NavFirstFixAutonomous_MemSize()
{
    return VlWorkPadRound(kFfReservedBlockBytes) + VlWorkPadRound(kStatesBytes) +
           VlWorkPadRound(sizeof(InitialFixMeasurementBlock)) + VlWorkPadRound(sizeof(FirstFixContext));
}

// Returns -3 when the pad is too small, the failing step's own result or -6 when no position is
// found, and otherwise the result of the report step. The DOP arrays are written only near the
// end, so after an early return they hold whatever the caller put there.
int32_t NavFirstFixAutonomous3Sat(void* pPad, uint32_t padSize, VlPredictedSatInfo* pInfo, const float* pTimeSyncRef,
                                  const AgpsTime* pMeasTimes, RawResults* pMeas, const AgpsTime* pTime,
                                  InitialPosList* pList, NavFixRecord* pFix, uint32_t satMask, uint32_t* pFailureMask,
                                  uint32_t* pFailureBits, double* pPdop, double* pHdop, double* pVdop, float,
                                  double elevationMask, uint32_t* pSatsUsed, uint32_t* pAboveMask)
{
    double ranges[kFirstFixMaxSats] = {};
    AgpsTime local = {};
    // The null test comes first so that the clearing never sees a null pad. Clearing also keeps
    // values of an earlier run out of this one.
    if (pPad == nullptr || VlMemoryClear(pPad, padSize) != 0) return -6;
    VlWorkPad pad = {static_cast<uint8_t*>(pPad), padSize};
    FirstFixBlocks b = {};
    if (VlWorkPadAllocate(&b.reserved, kFfReservedBlockBytes, &pad) != 0 ||
        VlWorkPadAllocate(&b.states, kStatesBytes, &pad) != 0 ||
        VlWorkPadAllocate(&b.block, sizeof(InitialFixMeasurementBlock), &pad) != 0 ||
        VlWorkPadAllocate(&b.context, sizeof(FirstFixContext), &pad) != 0)
        return -3;
    *pFailureBits = 0;
    *pSatsUsed = 0;
    *pAboveMask = 0;
    local.week = pTime->week;

    DeleteDummySVs(pMeas, satMask);
    const int32_t prepared = PrepareNavInitialFix(pList, b.block, pTimeSyncRef, ranges, &local, pMeas, pFailureMask);
    // Only a negative result is a failure here; a positive one continues.
    if (prepared < 0) {
        *pFailureBits |= kFfFailPrepare;
        return prepared;
    }
    // A measurement far from the set's time would get a state for the wrong
    // epoch.
    for (int32_t i = 0; i < pMeas->count && i < VL_RAW_RESULTS_MAX; ++i) {
        SVDataCoarse& m = pMeas->measurements[i];
        float diff = 0.0f;
        // The PRN range is tested before the time lookup because the PRN indexes the array of
        // measurement times.
        const bool known = m.prn >= 1 && m.prn <= 32 && VlTimeDiff(pTime, &pMeasTimes[m.prn - 1], &diff) >= 0;
        // A stale measurement is marked by a zero SNR and not removed, so the count and the order
        // of the array stay as they were.
        if (!known || diff < -kFfStaleLimit || diff > kFfStaleLimit) m.snr = 0.0f;
    }
    // No position is known yet, so the first satellite states are prepared relative to the Earth's
    // centre. They are prepared again below once there is a fix.
    const double origin[3] = {0.0, 0.0, 0.0};
    if (NAV_FF_prepare_SatPosAndVel_3Sats(pInfo, pMeas, b.states, origin, local.week, local.seconds, local.nanoseconds,
                                          b.block) != 0) {
        *pFailureBits |= kFfFailStates;
        return -6;
    }
    FirstFixContext* pCtx = b.context;
    const int32_t filled = Calculate_SV_clock_dt_Update_DB_3Sats(pCtx, origin, b.states, ranges, pMeas, b.block);
    if (filled != 0) {
        // The record tells two failures apart: -1 in each coordinate when the satellite data could
        // not be filled, 0 when the grid gave no usable cell.
        pFix->ecefX = pFix->ecefY = pFix->ecefZ = -1.0;
        return filled;
    }
    BestCell best = {};
    if (pCtx->count > kFfMaxContextSats || !GridScan(pCtx, b.block->residuals, &best)) {
        pFix->ecefX = pFix->ecefY = pFix->ecefZ = 0.0;
        return -6;
    }
    float lat = 0.0f;
    float lon = 0.0f;
    Refine(pCtx, b.block->residuals, best, &lat, &lon);
    float spread = 0.0f;
    float mean = 0.0f;
    double point[3];
    // Only the point is wanted from this call; spread and mean are not used further.
    CalcStdVelocityFloat(pCtx, kFfSphereRadius, lon, lat, &spread, &mean, point);
    pFix->ecefX = point[0];
    pFix->ecefY = point[1];
    pFix->ecefZ = point[2];

    int16_t satCount = 0;
    // The fix record holds the refined grid point when the solver is called, and the position is
    // read back from the same record afterwards.
    const int32_t solved = NAVFirstFix_by_Velcoity_and_Range_4_Autonomus_3Sats(
        pCtx, b.reserved, b.states, pMeas, &local, pFix, pFailureBits, ranges, b.block, &satCount);
    if (solved != 0) return solved;
    const double p[3] = {pFix->ecefX, pFix->ecefY, pFix->ecefZ};
    CalcParametersForPositionQuality(pCtx, 0, p[0], p[1], p[2], p[0], p[1], p[2], pFix->verticalErrorEstimate, 0);
    const int32_t reported = ReportInitialPosNavResult(pCtx, pFix, 0, pList->mode);
    // The failure value stands unless the report succeeds, so the DOP step is told when no states
    // for the final position exist.
    int32_t statesResult = -6;
    if (reported == 0) {
        statesResult = NAV_FF_prepare_SatPosAndVel_3Sats(pInfo, pMeas, b.states, p, local.week, local.seconds,
                                                         local.nanoseconds, b.block);
        // A failure here sets a bit and is handed to the DOP step, but does not change the
        // returned result: the position has already been reported.
        if (statesResult != 0) *pFailureBits |= kFfFailSecondStates;
    }
    // Both elements of each array get a poor default before the DOP step runs, so the caller must
    // provide room for two values in each.
    for (int32_t k = 0; k < 2; ++k) pPdop[k] = pHdop[k] = pVdop[k] = 100.0;
    CalcInitialFix_HDOP(pCtx, pMeas, b.block, b.states, satCount, p, pPdop, pHdop, pVdop, pList->mode, elevationMask,
                        pSatsUsed, pAboveMask, statesResult);
    return reported;
}
