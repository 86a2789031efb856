// Clock-bias helpers.
#include "engine/dsp/clock_bias.h"

#include <cmath>

#include "engine/runtime/status.h"

namespace {

// Truncation toward zero to 64 bits, stored as the low 32 bits.
uint32_t LowWordOf(double v)
{
    // The bounds sit just inside the int64 range of about 9.22e18. Casting NaN, infinity or
    // anything larger would be undefined, so those yield 0.
    if (!std::isfinite(v) || v >= 9.2e18 || v <= -9.2e18) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(v)));
}

}  // namespace

// Folds the time into one double of seconds within the week, shifts it, then splits it again. Near
// 604800 a double resolves about 0.1 ns, so the nanoseconds survive apart from the final
// truncation.
int32_t ClkAddBias(AgpsTime* time, int32_t biasNs, int32_t biasMs, int32_t /*unused*/, double offsetSeconds)
{
    if (time == nullptr) return VL_ERR_ARGUMENT;
    double total = (offsetSeconds - (biasMs * 0.001 + biasNs * 1e-9)) + (time->seconds + time->nanoseconds * 1e-9);
    // A bias that crosses the start or the end of the week carries into the
    // week instead of wrapping the seconds field.
    const double weekSeconds = static_cast<double>(VL_GPS_WEEK_SECONDS);
    if (total < 0.0 || total >= weekSeconds) {
        if (!std::isfinite(total)) return VL_ERR_ARGUMENT;
        // Floor, not truncation, makes a negative total borrow a whole week: -0.3 s gives weeks =
        // -1, and the subtraction below turns it into 604799.7 s.
        const double weeks = std::floor(total / weekSeconds);
        // The new week is range-checked as a double before the 16-bit cast, which would otherwise
        // wrap silently. time is written only after these checks.
        const double week = static_cast<double>(time->week) + weeks;
        if (week < 0.0) return VL_ERR_FAILED;  // before week 0: time unchanged
        if (week > 65535.0) return VL_ERR_ARGUMENT;
        // A tiny negative total such as -1e-12 rounds to exactly 604800 here, which would be an
        // invalid second; the clamp below holds it under the week's length.
        total -= weeks * weekSeconds;
        if (total >= weekSeconds) total = std::nextafter(weekSeconds, 0.0);  // rounding at the edge
        if (total < 0.0) total = 0.0;
        time->week = static_cast<uint16_t>(week);
    }
    time->seconds = LowWordOf(std::floor(total));
    // Truncation can land one nanosecond low: the fraction of 100.499 becomes 498999999.
    time->nanoseconds = LowWordOf(std::fmod(total, 1.0) / 1e-9);
    return VL_OK;
}

// Two integer shortcuts handle biases that stay inside the current second, which avoids
// floating-point rounding; the rest goes through VlTimeAdd with the sign reversed.
int32_t ClkAddBiasNS(AgpsTime* time, int32_t biasNs)
{
    if (time == nullptr) return VL_ERR_ARGUMENT;
    // The test for a positive bias must come first so that the unsigned cast is meaningful. A bias
    // equal to the nanoseconds takes the general path.
    if (biasNs > 0 && static_cast<uint32_t>(biasNs) < time->nanoseconds) {
        time->nanoseconds -= static_cast<uint32_t>(biasNs);
        return VL_OK;
    }
    if (biasNs < 0) {
        // Widening before the negation matters because the negative of INT32_MIN does not fit in
        // 32 bits.
        const uint64_t sum = time->nanoseconds + static_cast<uint64_t>(-static_cast<int64_t>(biasNs));
        if (sum <= 999999999u) {
            time->nanoseconds = static_cast<uint32_t>(sum);
            return VL_OK;
        }
    }
    return VlTimeAdd(time, -static_cast<double>(biasNs) / 1e9);
}

int32_t ClkChangeTimeTag(AgpsTime* time, uint32_t ms)
{
    if (time == nullptr) return VL_ERR_ARGUMENT;
    int32_t carry = 0;
    // Adds at most 999000000, so with nanoseconds below one second the sum stays under 2e9, fits
    // in 32 bits and needs a single carry.
    time->nanoseconds += (ms % 1000u) * 1000000u;
    if (time->nanoseconds >= VL_NS_PER_SECOND) {
        time->nanoseconds -= VL_NS_PER_SECOND;
        time->seconds += 1;
        carry = 1;
    }
    time->seconds += ms / 1000u;
    if (time->seconds > VL_GPS_WEEK_SECONDS - 1) {
        time->seconds -= VL_GPS_WEEK_SECONDS;
        time->week = static_cast<uint16_t>(time->week + 1);
    }
    // Reports the nanosecond carry only; a week rollover without it still returns 0.
    return carry;
}

// Filling all three slots lets the first real drift be averaged at once if it lies close to the
// initial value.
void ClkDriftInit(ClkDriftHistory* history, float drift)
{
    if (history == nullptr) return;
    history->drift[0] = history->drift[1] = history->drift[2] = drift;
}

void ClkCalcAverageDrift(ClkDriftHistory* history, float drift, float* out)
{
    if (history == nullptr || out == nullptr) return;
    *out = drift;
    // The previous two values are saved before the shift, since they are needed both for the move
    // and for the agreement test.
    const float first = history->drift[0], second = history->drift[1];
    history->drift[2] = second;
    history->drift[1] = first;
    history->drift[0] = drift;
    auto agrees = [](float d) { return double(d) > -0.1 && double(d) < 0.1; };
    // All three pairs are needed: a drift can be 0.08 from each older value while those are 0.16
    // apart.
    if (agrees(drift - first) && agrees(drift - second) && agrees(first - second))
        *out = ((drift + first) + second) / 3.0f;
}

// Sorts a copy, cuts it into groups, requires one group to be strictly largest, and averages that
// group with the weights of the matching inputs.
int32_t SpCheckBias(float* meanOut, int32_t* indexesOut, int32_t* countOut, const float* biases, const float* weights,
                    int16_t count, double tolerance)
{
    if (!meanOut || !indexesOut || !countOut || !biases || !weights) return VL_ERR_ARGUMENT;
    // Written as a negated comparison so that a NaN tolerance is refused too.
    if (count < 1 || count > kClkBiasCandidatesMax || !(tolerance > 0.0)) return VL_ERR_FAILED;
    *countOut = 0;
    if (count == 1) return VL_ERR_FAILED;  // a consensus needs two values

    // The copy leaves biases in input order, which the reported indexes refer to.
    float sorted[kClkBiasCandidatesMax];
    for (int i = 0; i < count; ++i) sorted[i] = biases[i];
    for (int i = 1; i < count; ++i)  // insertion sort, ascending
        for (int j = i; j > 0 && sorted[j - 1] > sorted[j]; --j) {
            const float t = sorted[j];
            sorted[j] = sorted[j - 1];
            sorted[j - 1] = t;
        }

    int groupStart[kClkBiasCandidatesMax], groupSize[kClkBiasCandidatesMax], groups = 0;
    for (int i = 0; i < count; ++i) {
        // Distance is measured from the group's first value, so near neighbours cannot chain: with
        // tolerance 1.5, the values 10, 11, 12 form {10, 11} and {12}.
        if (groups > 0 && std::fabs(double(sorted[i]) - double(sorted[groupStart[groups - 1]])) <= tolerance) {
            ++groupSize[groups - 1];
        } else {
            groupStart[groups] = i;
            groupSize[groups] = 1;
            ++groups;
        }
    }
    int best = 0;
    for (int g = 1; g < groups; ++g)
        if (groupSize[g] > groupSize[best]) best = g;
    for (int g = 0; g < groups; ++g)
        if (g != best && groupSize[g] == groupSize[best]) return VL_ERR_FAILED;  // no consensus

    float sumWeighted = 0.0f, sumWeights = 0.0f;
    for (int m = 0; m < groupSize[best]; ++m) {
        const float v = sorted[groupStart[best] + m];
        int index = 0;
        while (biases[index] != v) ++index;  // first input equal to the member
        indexesOut[m] = index;
        sumWeighted += weights[index] * v;
        sumWeights += weights[index];
    }
    // indexesOut already has entries at this point, but *countOut is still 0, so a caller must go
    // by the count.
    if (sumWeights == 0.0f) return VL_ERR_FAILED;
    *meanOut = sumWeighted / sumWeights;
    *countOut = groupSize[best];
    return VL_OK;
}

int32_t SP_Check_Bias(const void* /*unused*/, const float* biases, const float* weights, int16_t count,
                      int32_t* countOut, int32_t* indexesOut, int32_t* pairOut)
{
    if (countOut == nullptr || pairOut == nullptr) return 0;
    float mean = 0.0f;
    if (SpCheckBias(&mean, indexesOut, countOut, biases, weights, count, kClkBiasToleranceMs) != VL_OK) {
        *countOut = 0;
        pairOut[0] = pairOut[1] = 0;
        return 0;
    }
    // Truncation gives both parts the sign of the mean: -2.25 ms becomes -2 ms and -250000 ns.
    const float whole = std::trunc(mean);
    pairOut[1] = static_cast<int32_t>(whole);
    pairOut[0] = static_cast<int32_t>((mean - whole) * 1e6f);
    return *countOut;
}
