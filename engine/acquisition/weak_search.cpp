// Conventions kept consistent with the profile the coherent correlator
// writes: map row 4 is the strip's middle gate (rows grow with code phase),
// bin 30 is zero frequency. A satellite whose peak sits at row 4 + g, bin
// 30 + b adds into the window centre when the hypothesis projects to (g, b),
// so the reported offsets are the window position plus the projection.
#include "engine/acquisition/weak_search.h"

#include <cmath>
#include <cstring>

#include "engine/dsp/fixed_point.h"
#include "engine/dsp/float_math.h"
#include "engine/runtime/files.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/work_pad.h"

namespace {

// SNR needed in dB, indexed by the number of satellites summed: 7.9 for one, 3.63 from ten on. The
// profile's minus160Snr is a separate table with other values from eight satellites on.
constexpr float kThresholds[16] = {0.0f,  7.9f, 6.8f,  5.9f,  5.33f, 4.9f,  4.56f, 4.29f,
                                   3.94f, 3.8f, 3.63f, 3.63f, 3.63f, 3.63f, 3.63f, 3.63f};
constexpr int32_t kMapCells = VL_PROFILE_GATES * VL_PROFILE_BINS;

// Best velocity for one position cell. u and v index the velocity axes; row and bin index the
// summed window, not a map.
struct CellDetail {
    int32_t u;
    int32_t v;
    int32_t row;
    int32_t bin;
};

int32_t* Map(StcDiagnosticProfile* p, int32_t i)
{
    return &p->maps[i][0][0];
}

// Scales a power by 2^left. Left shifts are widened and clamped at INT32_MAX; right shifts drop
// the low bits, so 7 with left = -2 gives 1.
int32_t ShiftPower(int32_t x, int32_t left)
{
    if (left >= 0) {
        const int64_t y = static_cast<int64_t>(x) << left;
        return y > INT32_MAX ? INT32_MAX : static_cast<int32_t>(y);
    }
    return x >> -left;
}

// Code drift during the integration can leave the peak one row off; move
// the map by a row when the drift spends longer beyond the next gate.
void DriftMove(const Minus160Context& ctx, const FmSnapChannel& ch, int32_t* map)
{
    // Gates are half a chip apart, so with 9 gates the middle one lies 2 chips below codePhase.
    double h = ch.codePhase - (ctx.gates - 1) * 0.25;
    if (h <= 0.0) h += 1023.0;
    if (h > 1023.0) h -= 1023.0;
    const double r = ch.referenceCodePhase;
    const double T = ctx.integrationMs * 0.001;
    // Code drift in chips per second, opposite in sign to the Doppler: +1540 Hz gives -1 chip/s.
    const double f = -(ch.doppler / 1.57542e9) * 1.023e6;
    // The drift splits into t whole half chips and a remainder v: 1.2 chips gives t = 2, v = 0.2.
    const int32_t t = static_cast<int32_t>(2.0 * T * std::fabs(f));
    const double v = std::fabs(T * f) - 0.5 * t;
    // Chip differences the short way round the code period: a middle gate
    // just past the wrap and a reference just before it are 0.5 chip apart.
    auto shortWay = [](double d) {
        while (d > 511.5) d -= 1023.0;
        while (d <= -511.5) d += 1023.0;
        return d;
    };
    const double w = f > 0.0 ? shortWay((h + 0.25) - r) : shortWay(r - (h - 0.25));
    // w is the distance from the reference to the middle gate's edge on the side the drift moves
    // to. B adds up the drift beyond that edge, C the drift before it: each half chip counts 0.5 -
    // w beyond and w before, the remainder at most w before. With w = 0.1 and 0.7 chips of drift,
    // t = 1 and v = 0.2, so B = 0.5, C = 0.2 and the map moves.
    double B = t * (0.5 - w), C = v + t * w;
    if (w < v) {
        B += v - w;
        C = w + t * w;
    }
    if (!(B > C)) return;
    const int32_t rowWords = VL_PROFILE_BINS;
    // With rising code phase the energy lies a row higher, so row 5 lands on row 4. The freed edge
    // row is cleared, or its old powers would count twice.
    if (f >= 0.0) {
        std::memmove(map, map + rowWords, sizeof(int32_t) * (kMapCells - rowWords));
        std::memset(map + kMapCells - rowWords, 0, sizeof(int32_t) * rowWords);
    } else {
        std::memmove(map + rowWords, map, sizeof(int32_t) * (kMapCells - rowWords));
        std::memset(map, 0, sizeof(int32_t) * rowWords);
    }
}

// Works on the profile's maps in place, so a second run on the same profile would scale and move
// them again.
void Minus160HypothesisMatricesPrepare(StcDiagnosticProfile* profile, int32_t* pShift, Minus160Context& ctx,
                                       const FmSnapChannel* channels)
{
    const int32_t d = ctx.satellites;
    for (int32_t i = 0; i < d; ++i) {
        const FmSnapChannel& ch = channels[ctx.channelIndex[i]];
        if ((ch.prn & 0xFFu) == 0 || (ch.codePhase == 0.0 && ch.doppler == 0.0f)) continue;
        const int32_t diff = ctx.normalisationDiff[i];
        int32_t* m = Map(profile, i);
        // Power goes with amplitude squared, hence the factor 2: a difference of 1 divides by 4.
        // This comes before the common gain step because maps can be added only on an equal scale.
        for (int32_t k = 0; k < kMapCells; ++k) m[k] = ShiftPower(m[k], -2 * diff);
    }
    // All maps get one shared shift as a single array, which relies on them lying back to back.
    // SpMinus160 takes the shift out again.
    VlMathFixedAGCS32(Map(profile, 0), pShift, Map(profile, 0), d * kMapCells, 16);
    for (int32_t i = 0; i < d; ++i) DriftMove(ctx, channels[ctx.channelIndex[i]], Map(profile, i));
}

// Tries each velocity pair at each position and keeps, per position, the strongest window cell and
// the velocity that gave it.
void Minus160PosMatGet(int32_t* position, CellDetail* detail, const Minus160Context& ctx,
                       const StcDiagnosticProfile* profile, int32_t* gates, int32_t* bins, int32_t* window)
{
    const int32_t d = ctx.satellites;
    const int32_t cells = ctx.windowWidth * ctx.windowHeight;
    for (int32_t zi = 0; zi < VL_M160_AXIS; ++zi)
        for (int32_t yi = 0; yi < VL_M160_AXIS; ++yi)
            for (int32_t xi = 0; xi < VL_M160_AXIS; ++xi) {
                const int32_t cell = xi + VL_M160_AXIS * (yi + VL_M160_AXIS * zi);
                ProjectionCalculate(gates, ctx.x[xi], ctx.y[yi], ctx.z[zi], ctx.los, d, ctx.projectionShift);
                int32_t best = 0;
                CellDetail bestDetail{0, 0, 0, 0};
                bool any = false;
                for (int32_t ui = 0; ui < VL_M160_AXIS; ++ui)
                    for (int32_t vi = 0; vi < VL_M160_AXIS; ++vi) {
                        ProjectionCalculate(bins, ctx.u[ui], ctx.v[vi], 0, ctx.los, d, ctx.projectionShift);
                        Minus160SumMat(window, &profile->maps[0][0][0], gates, bins, ctx.binsPerMap, ctx.gatesPerMap, d,
                                       ctx.halfWidth, ctx.halfHeight, ctx.binCentre, ctx.gateCentre);
                        int32_t max = 0, index = 0;
                        VlMathFixedMax(&max, &index, window, static_cast<uint32_t>(cells));
                        // The flag admits the first window even if its maximum is 0; later only a
                        // greater value wins, so the first of equal velocities stays.
                        if (!any || max > best) {
                            any = true;
                            best = max;
                            // Index 127 with width 51 is row 2, bin 25, the window centre.
                            bestDetail = CellDetail{ui, vi, index / ctx.windowWidth, index % ctx.windowWidth};
                        }
                    }
                position[cell] = best;
                detail[cell] = bestDetail;
            }
}

int32_t Cell(int32_t x, int32_t y, int32_t z)
{
    return x + VL_M160_AXIS * (y + VL_M160_AXIS * z);
}

// Picks the highest cell and breaks ties by the sum of the cell and its six face neighbours. Only
// indices 1 to 3 of each axis compete, so each neighbour exists; outer cells count only in those
// sums.
void Minus160PosMatMaxGet(int32_t* px, int32_t* py, int32_t* pz, const int32_t* position, int32_t* ties)
{
    int32_t best = INT32_MIN;
    for (int32_t z = 1; z <= 3; ++z)
        for (int32_t y = 1; y <= 3; ++y)
            for (int32_t x = 1; x <= 3; ++x)
                if (position[Cell(x, y, z)] > best) best = position[Cell(x, y, z)];
    int32_t n = 0;
    for (int32_t z = 1; z <= 3; ++z)
        for (int32_t y = 1; y <= 3; ++y)
            for (int32_t x = 1; x <= 3; ++x)
                if (position[Cell(x, y, z)] == best) ties[n++] = Cell(x, y, z);
    int64_t bestSum = -1;
    int32_t chosen = ties[0];
    for (int32_t k = 0; k < n; ++k) {
        const int32_t c = ties[k];
        // Undoes Cell: 38 gives x = 3, y = 2, z = 1. The literals 5 and 25 have to match
        // VL_M160_AXIS.
        const int32_t x = c % 5, y = (c / 5) % 5, z = c / 25;
        const int64_t sum = static_cast<int64_t>(position[c]) + position[Cell(x - 1, y, z)] +
                            position[Cell(x + 1, y, z)] + position[Cell(x, y - 1, z)] + position[Cell(x, y + 1, z)] +
                            position[Cell(x, y, z - 1)] + position[Cell(x, y, z + 1)];
        if (sum > bestSum) {
            bestSum = sum;
            chosen = c;
        }
    }
    *px = chosen % 5;
    *py = (chosen / 5) % 5;
    *pz = chosen / 25;
}

}  // namespace

// Projects one hypothesis on each line of sight and rounds to whole gates or bins, halves upward.
// With shift 15 and a component of 32768, a = 16384 gives 1 and a = -16384 gives 0. shift has to
// be at least 1 for the rounding term.
int32_t ProjectionCalculate(int32_t* out, int32_t a, int32_t b, int32_t c, const int32_t (*los)[3], int32_t d,
                            int32_t shift)
{
    if (out == nullptr || los == nullptr) return -1;
    for (int32_t i = 0; i < d; ++i) {
        const int64_t s = ((static_cast<int64_t>(b) * los[i][1]) >> shift) +
                          ((static_cast<int64_t>(a) * los[i][0]) >> shift) +
                          ((static_cast<int64_t>(c) * los[i][2]) >> shift) + (int64_t{1} << (shift - 1));
        out[i] = static_cast<int32_t>(s >> shift);
    }
    return 0;
}

// Adds one shifted cut-out per satellite into the window, which is cleared first. Cells outside a
// map add nothing; they don't wrap round.
int32_t Minus160SumMat(int32_t* window, const int32_t* maps, const int32_t* gateOffsets, const int32_t* binOffsets,
                       int32_t rowLength, int32_t rowsPerMap, int32_t d, int32_t halfWidth, int32_t halfHeight,
                       int32_t binCentre, int32_t gateCentre)
{
    const int32_t width = 2 * halfWidth + 1, height = 2 * halfHeight + 1;
    std::memset(window, 0, sizeof(int32_t) * static_cast<size_t>(width * height));
    for (int32_t i = 0; i < d; ++i) {
        const int32_t* map = maps + static_cast<intptr_t>(i) * rowLength * rowsPerMap;
        for (int32_t r = 0; r < height; ++r) {
            const int32_t row = gateCentre + gateOffsets[i] + r - halfHeight;
            if (row < 0 || row >= rowsPerMap) continue;
            const int32_t* src = map + row * rowLength;
            int32_t* dst = window + r * width;
            // Centre 30, offset 2 and half width 25 start at bin 7, so column 25 reads bin 32. An
            // offset of -6 starts at -1, hence the check per bin.
            const int32_t start = binCentre + binOffsets[i] - halfWidth;
            for (int32_t k = 0; k < width; ++k) {
                const int32_t bin = start + k;
                if (bin >= 0 && bin < rowLength) dst[k] += src[bin];
            }
        }
    }
    return 0;
}

// Has to cover the same blocks as the allocations in SpMinus160, or the pad runs short there.
uint32_t Minus160MemSize(int32_t d)
{
    return VlWorkPadRound(VL_M160_CELLS * 4) + VlWorkPadRound(VL_M160_CELLS * sizeof(CellDetail)) +
           2 * VlWorkPadRound(static_cast<uint32_t>(4 * d)) + VlWorkPadRound(5 * 51 * 4) +
           VlWorkPadRound(VL_M160_CELLS * 12);
}

// The input checks come before the memset, so a failed call leaves the context as it was.
int32_t Minus160Init(Minus160Context* ctx, const FmSnapChannel* channels, int32_t channelCount, int32_t spanMs,
                     int32_t bins, int32_t gatesPerMap, const StcDiagnosticProfile* profile, const double* lineOfSight)
{
    if (ctx == nullptr || channels == nullptr || profile == nullptr || lineOfSight == nullptr) return -1;
    if (channelCount <= 0 || spanMs <= 0 || bins <= 0 || gatesPerMap <= 0 || profile->fftSize <= 0) return -1;
    if (profile->count <= 0) return -27;
    const int32_t d = profile->count > VL_PROFILE_SATELLITES ? VL_PROFILE_SATELLITES : profile->count;
    for (int32_t i = 0; i < d; ++i)
        if (profile->channelIndex[i] >= channelCount) return -1;
    std::memset(ctx, 0, sizeof *ctx);
    for (int32_t k = 0; k < VL_M160_AXIS; ++k) {
        // Fixed point, 32768 being one gate or bin: positions run from -1 to 1 gate in half steps,
        // velocities from -2 to 2 bins in whole steps.
        ctx->x[k] = ctx->y[k] = ctx->z[k] = -32768 + 16384 * k;
        ctx->u[k] = ctx->v[k] = -65536 + 32768 * k;
        ctx->axisLength[k] = VL_M160_AXIS;
    }
    ctx->binsPerMap = bins;
    ctx->gatesPerMap = gatesPerMap;
    ctx->satellites = d;
    // Window sizes are twice the halves plus one. The scratch for 5 * 51 words is reserved by
    // literals elsewhere, so a larger window needs changes there too.
    ctx->halfWidth = 25;
    ctx->halfHeight = 2;
    ctx->windowWidth = 51;
    ctx->windowHeight = 5;
    ctx->projectionShift = 15;
    ctx->binCentre = 30;
    ctx->gateCentre = 4;
    ctx->mapCells = bins * gatesPerMap * d;
    ctx->integrationMs = profile->chunkMs * profile->chunks;
    // The noise gets the same kind of power scaling as the maps, so the two can be compared.
    ctx->noiseReference = std::ldexp(profile->noise, -2 * profile->firstNormalisationDiff);
    for (int32_t i = 0; i < d; ++i) {
        ctx->channelIndex[i] = profile->channelIndex[i];
        ctx->normalisationDiff[i] = profile->normalisationDiff[i];
        // Line-of-sight triples are indexed by channel, not by the satellite's place in the
        // profile.
        const double* l = lineOfSight + 3 * profile->channelIndex[i];
        for (int32_t k = 0; k < 3; ++k) ctx->los[i][k] = static_cast<int32_t>(VlMathDouble2Fixed(l[k], 15, 32));
    }
    ctx->gates = profile->gates;
    ctx->chipsPerGate = 0.5f;
    ctx->hzPerBin = 1000.0f / static_cast<float>(spanMs) / static_cast<float>(profile->fftSize);
    for (int32_t k = 0; k < 16; ++k) ctx->threshold[k] = kThresholds[k];
    return 0;
}

int32_t SpMinus160(SVDataCoarse* results, int32_t* pCount, Minus160Context* ctx, const FmSnapChannel* channels,
                   int32_t channelCount, StcDiagnosticProfile* profile, uint8_t* padCursor, uint32_t padRemaining)
{
    if (results == nullptr || pCount == nullptr || ctx == nullptr || channels == nullptr || profile == nullptr)
        return -1;
    const int32_t d = ctx->satellites;
    if (d <= 0 || profile->count <= 0) return 0;
    for (int32_t i = 0; i < d; ++i)
        if (ctx->channelIndex[i] >= channelCount) return -1;
    int32_t* position = nullptr;
    CellDetail* detail = nullptr;
    int32_t* gates = nullptr;
    int32_t* bins = nullptr;
    int32_t* window = nullptr;
    int32_t* ties = nullptr;
    // The cursor and remaining size are this call's own copies, so the caller's pad position
    // doesn't change.
    int32_t rc = VlWorkPadAllocate(&position, VL_M160_CELLS * 4, &padCursor, &padRemaining);
    if (rc == 0) rc = VlWorkPadAllocate(&detail, VL_M160_CELLS * sizeof(CellDetail), &padCursor, &padRemaining);
    if (rc == 0) rc = VlWorkPadAllocate(&gates, static_cast<uint32_t>(4 * d), &padCursor, &padRemaining);
    if (rc == 0) rc = VlWorkPadAllocate(&bins, static_cast<uint32_t>(4 * d), &padCursor, &padRemaining);
    if (rc == 0) rc = VlWorkPadAllocate(&window, 5 * 51 * 4, &padCursor, &padRemaining);
    if (rc == 0) rc = VlWorkPadAllocate(&ties, VL_M160_CELLS * 12, &padCursor, &padRemaining);
    if (rc != 0) return rc;

    Minus160HypothesisMatricesPrepare(profile, &ctx->agcShift, *ctx, channels);
    Minus160PosMatGet(position, detail, *ctx, profile, gates, bins, window);
    int32_t xi = 0, yi = 0, zi = 0;
    Minus160PosMatMaxGet(&xi, &yi, &zi, position, ties);
    const int32_t cell = Cell(xi, yi, zi);
    double p = static_cast<double>(position[cell]) / d;
    // Both branches divide by 2^agcShift, bringing the mean power per satellite back to the noise
    // scale: a shift of 3 turns 800 into 100.
    p = ctx->agcShift < 1 ? std::ldexp(p, -ctx->agcShift) : p / std::ldexp(1.0, ctx->agcShift);
    const double snr = (p > 0.0 && ctx->noiseReference > 0.0f) ? 10.0 * std::log10(p / ctx->noiseReference) : 0.0;
    const int32_t thresholdIndex = d < 16 ? d : 15;
    // A power ratio of 4 is 6.02 dB: enough for three satellites (5.9) but not for two (6.8). A
    // miss also returns 0, so callers have to look at the count.
    if (snr < ctx->threshold[thresholdIndex]) {
        *pCount = 0;
        return 0;
    }
    const CellDetail& best = detail[cell];
    const int32_t X = ctx->x[xi], Y = ctx->y[yi], Z = ctx->z[zi];
    const int32_t U = ctx->u[best.u], V = ctx->v[best.v];
    for (int32_t i = 0; i < d; ++i) {
        const FmSnapChannel& ch = channels[ctx->channelIndex[i]];
        // Projected again without rounding, to keep the fraction of a gate that the search rounded
        // off.
        const int64_t e = (static_cast<int64_t>(ctx->los[i][0]) * X + static_cast<int64_t>(ctx->los[i][1]) * Y +
                           static_cast<int64_t>(ctx->los[i][2]) * Z) >>
                          15;
        const int64_t f = (static_cast<int64_t>(ctx->los[i][0]) * U + static_cast<int64_t>(ctx->los[i][1]) * V) >> 15;
        const double E = static_cast<double>(e) / 32768.0;
        const double I = static_cast<double>(f) / 32768.0;
        // Row 3 with E = 0.5 and a reference of 100 gives (1 + 0.5) * 0.5 + 100 = 100.75 chips.
        double cp = ((best.row - ctx->halfHeight) + E) * ctx->chipsPerGate + ch.referenceCodePhase;
        if (cp <= 0.0) cp += 1023.0;
        if (cp > 1023.0) cp -= 1023.0;
        SVDataCoarse& r = results[i];
        r.kind = VL_MEASURE_KIND_COHERENT;
        r.prn = static_cast<uint8_t>(ch.prn);
        r.status = VL_MEASURE_FOUND;
        r.codePhase = static_cast<float>(cp);
        r.doppler = static_cast<float>(((best.bin - ctx->halfWidth) + I) * ctx->hzPerBin + ch.doppler);
        r.snr = static_cast<float>(snr);
    }
    *pCount = d;
    return 0;
}

// Times Minus160SumMat on synthetic maps and writes the mean time per call to profile.txt in
// dataDir, or in a default directory when that is null or empty.
int32_t profile_Minus160SumMat(const char* dataDir)
{
    constexpr int32_t kMaps = 10, kRows = 9, kBins = 256, kCalls = 10000;
    int32_t* maps = nullptr;
    int32_t* window = nullptr;
    const uint32_t mapBytes = kMaps * kRows * kBins * 4;
    int32_t rc = VlMemoryAllocateEx(&maps, mapBytes, "SP", "pSubMat", __FILE__, __LINE__);
    if (rc != 0) return rc;
    rc = VlMemoryAllocateEx(&window, 5 * 31 * 4, "SP", "pSubMat", __FILE__, __LINE__);
    if (rc != 0) {
        VlMemoryFreeEx(&maps, __FILE__, __LINE__);
        return rc;
    }
    for (int32_t k = 0; k < kMaps * kRows * kBins; ++k) maps[k] = k % 97;
    const int32_t gateOffsets[kMaps] = {0, 1, -1, 0, 1, 0, -1, 1, 0, 0};
    const int32_t binOffsets[kMaps] = {0, 2, -3, 1, 0, -1, 4, -2, 3, 0};
    uint64_t start = 0, end = 0, frequency = 1;
    VlTimeGetHighResCounter(&start);
    // Half sizes 15 and 2 make a window of 31 by 5, the size allocated above.
    for (int32_t k = 0; k < kCalls; ++k)
        Minus160SumMat(window, maps, gateOffsets, binOffsets, kBins, kRows, kMaps, 15, 2, 128, 4);
    VlTimeGetHighResCounter(&end);
    VlTimeHighResFrequencyGet(&frequency);
    const double seconds = frequency > 0 ? static_cast<double>(end - start) / frequency / kCalls : 0.0;
    char path[512];
    const char* dir = (dataDir != nullptr && dataDir[0] != '\0') ? dataDir : "/data/vl/";
    const size_t len = std::strlen(dir);
    const bool slash = len > 0 && dir[len - 1] == '/';
    rc = -1;
    // 13 is the length of /profile.txt with its terminating zero. A path that doesn't fit skips
    // the file and leaves rc at -1.
    if (len + 13 < sizeof path) {
        std::memcpy(path, dir, len);
        std::memcpy(path + len, slash ? "profile.txt" : "/profile.txt", slash ? 12 : 13);
        VlFileHandle file = nullptr;
        rc = VlFileOpen(path, &file, VLFILE_TYPE_TEXT, VLFILE_ACCESS_WRITE);
        if (rc == 0) {
            VlFprintf(file, "%s \t time[sec] \t %e  \t cycles \t  %e \t \n", "Minus160SumMat", seconds, seconds * 4e8);
            VlFileClose(&file);
        }
    }
    VlMemoryFreeEx(&window, __FILE__, __LINE__);
    VlMemoryFreeEx(&maps, __FILE__, __LINE__);
    return rc;
}
