// Clock-bias application, drift smoothing and bias consensus.
#include "engine/dsp/clock_bias.h"

#include <gtest/gtest.h>

#include "engine/runtime/status.h"

// Covers a plain bias and a mixed one, both staying inside the week so the carry branch is not
// entered.
TEST(ClkAddBias, SubtractsMillisecondsKeepingTheWeek)
{
    AgpsTime t{.week = 2000, .seconds = 100, .nanoseconds = 500000000};
    EXPECT_EQ(ClkAddBias(&t, 0, 1, 0, 0.0), 0);
    EXPECT_EQ(t.week, 2000);
    EXPECT_EQ(t.seconds, 100u);
    EXPECT_EQ(t.nanoseconds, 498999999u);  // double fraction of 100.499, truncated
    AgpsTime u{.week = 7, .seconds = 10, .nanoseconds = 0};
    // 10 s plus 2 s less 250 ns is 11.99999975 s, so the whole second drops to 11. The 1 ns
    // tolerance absorbs the truncation.
    ClkAddBias(&u, 250, 0, 0, 2.0);
    EXPECT_EQ(u.seconds, 11u);
    EXPECT_NEAR(static_cast<double>(u.nanoseconds), 999999750.0, 1.0);
    EXPECT_EQ(u.week, 7);
}

TEST(ClkAddBias, CarriesAcrossTheWeekInBothDirections)
{
    // 0.2 s into the week, a 0.5 s bias: back into the previous week.
    AgpsTime t{.week = 2190, .seconds = 0, .nanoseconds = 200000000};
    // 0.2 s less 0.5 s is -0.3 s, which borrows a week and becomes 604799.7 s.
    EXPECT_EQ(ClkAddBias(&t, 0, 500, 0, 0.0), 0);
    EXPECT_EQ(t.week, 2189);
    EXPECT_EQ(t.seconds, 604799u);
    EXPECT_NEAR(static_cast<double>(t.nanoseconds), 700000000.0, 1000.0);
    // An offset past the week's end: into the next week.
    AgpsTime u{.week = 2189, .seconds = 604799, .nanoseconds = 900000000};
    // 604799.9 s plus 0.25 s is 604800.15 s, leaving 0.15 s in the new week.
    EXPECT_EQ(ClkAddBias(&u, 0, 0, 0, 0.25), 0);
    EXPECT_EQ(u.week, 2190);
    EXPECT_EQ(u.seconds, 0u);
    EXPECT_NEAR(static_cast<double>(u.nanoseconds), 150000000.0, 1000.0);
    // Before week 0 nothing changes.
    AgpsTime z{.week = 0, .seconds = 0, .nanoseconds = 1000};
    // 1000 ns less 1 ms is negative in week 0, where there is no week to borrow from; all three
    // fields must keep their values.
    EXPECT_EQ(ClkAddBias(&z, 0, 1, 0, 0.0), VL_ERR_FAILED);
    EXPECT_EQ(z.week, 0);
    EXPECT_EQ(z.seconds, 0u);
    EXPECT_EQ(z.nanoseconds, 1000u);
}

TEST(ClkAddBiasNS, InPlaceOrThroughTimeAddition)
{
    AgpsTime t{.week = 5, .seconds = 10, .nanoseconds = 200};
    ClkAddBiasNS(&t, 300);  // borrows from the second
    EXPECT_EQ(t.seconds, 9u);
    EXPECT_EQ(t.nanoseconds, 999999900u);
    t = AgpsTime{.week = 5, .seconds = 10, .nanoseconds = 200};
    // A bias equal to the nanoseconds fails the strict shortcut test and goes through VlTimeAdd,
    // yet must still land exactly on 0.
    ClkAddBiasNS(&t, 200);
    EXPECT_EQ(t.seconds, 10u);
    EXPECT_EQ(t.nanoseconds, 0u);
    t = AgpsTime{.week = 5, .seconds = 10, .nanoseconds = 999999950};
    // 999999950 plus 100 exceeds a second, so this negative bias also leaves the shortcut and
    // carries.
    ClkAddBiasNS(&t, -100);
    EXPECT_EQ(t.seconds, 11u);
    EXPECT_EQ(t.nanoseconds, 50u);
    t = AgpsTime{.week = 5, .seconds = 10, .nanoseconds = 1000};
    // This bias and its reverse both stay within the second, so integer arithmetic restores the
    // starting 1000 exactly.
    ClkAddBiasNS(&t, 400);
    EXPECT_EQ(t.nanoseconds, 600u);
    ClkAddBiasNS(&t, -400);
    EXPECT_EQ(t.nanoseconds, 1000u);
    EXPECT_EQ(ClkAddBiasNS(nullptr, 1), -1);
}

TEST(ClkChangeTimeTag, CarriesIntoSecondsAndWeek)
{
    AgpsTime t{.week = 9, .seconds = 604799, .nanoseconds = 900000000};
    // 1200 ms is 1 s plus 200 ms. The nanoseconds reach 1100000000 and carry, the seconds reach
    // 604801, and the week rolls over leaving second 1.
    EXPECT_EQ(ClkChangeTimeTag(&t, 1200), 1);
    EXPECT_EQ(t.week, 10);
    EXPECT_EQ(t.seconds, 1u);
    EXPECT_EQ(t.nanoseconds, 100000000u);
    EXPECT_EQ(ClkChangeTimeTag(&t, 5), 0);
    EXPECT_EQ(t.nanoseconds, 105000000u);
}

TEST(ClkDrift, AveragesOnlyWhenThreeAgree)
{
    ClkDriftHistory h;
    ClkDriftInit(&h, 0.0f);
    // Only the two newest slots are set, because the next call discards the oldest without reading
    // it.
    h.drift[0] = 1.00f;
    h.drift[1] = 1.05f;
    float out = 0;
    ClkCalcAverageDrift(&h, 1.02f, &out);
    // The differences 0.02, 0.03 and 0.05 are all under 0.1, so the result is 3.07 / 3.
    EXPECT_NEAR(out, 1.0233333f, 1e-6);
    EXPECT_FLOAT_EQ(h.drift[0], 1.02f);
    EXPECT_FLOAT_EQ(h.drift[1], 1.00f);
    EXPECT_FLOAT_EQ(h.drift[2], 1.05f);
    // The call above shifted the history, so both slots are set again before the disagreeing case.
    h.drift[0] = 1.00f;
    h.drift[1] = 1.05f;
    // 1.20 lies 0.2 from 1.00, so the new drift comes back unaveraged.
    ClkCalcAverageDrift(&h, 1.20f, &out);
    EXPECT_FLOAT_EQ(out, 1.20f);
}

TEST(ClkBiasConsensus, PicksTheLargestGroup)
{
    // Sorted, these form {10.0, 10.5} and {20.0}; the input is in descending order so that the
    // index mapping is exercised.
    const float biases[3] = {20.0f, 10.5f, 10.0f};
    const float weights[3] = {1, 1, 1};
    float mean = 0;
    int32_t idx[16], count = -1;
    ASSERT_EQ(SpCheckBias(&mean, idx, &count, biases, weights, 3, 1.5), 0);
    EXPECT_FLOAT_EQ(mean, 10.25f);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(idx[0], 2);  // sorted order: 10.0 then 10.5
    EXPECT_EQ(idx[1], 1);
    const float split[2] = {10.0f, 20.0f};
    // Two groups of one value each are a tie, hence no consensus.
    EXPECT_EQ(SpCheckBias(&mean, idx, &count, split, weights, 2, 1.5), -3);
    EXPECT_EQ(SpCheckBias(&mean, idx, &count, split, weights, 1, 1.5), -3);
    // 17 exceeds the limit of 16 and is refused before the two-element array is read.
    EXPECT_EQ(SpCheckBias(&mean, idx, &count, split, weights, 17, 1.5), -3);
    EXPECT_EQ(SpCheckBias(&mean, idx, &count, split, weights, 2, 0.0), -3);
    EXPECT_EQ(SpCheckBias(nullptr, idx, &count, split, weights, 2, 1.5), -1);
    // The grouping succeeds here, and the refusal comes from the weight sum, which would be the
    // divisor.
    const float zeroWeights[3] = {0, 0, 0};
    EXPECT_EQ(SpCheckBias(&mean, idx, &count, biases, zeroWeights, 3, 1.5), -3);
}

TEST(ClkBiasConsensus, PairOfTheMeanAndFailureClears)
{
    // Equal biases make the weighted mean equal to the input whatever the weights, so only the
    // split into milliseconds and nanoseconds is tested.
    const float biases[2] = {12.3456789f, 12.3456789f};
    const float weights[2] = {1, 3};
    int32_t count = 0, idx[16], pair[2] = {9, 9};
    EXPECT_EQ(SP_Check_Bias(nullptr, biases, weights, 2, &count, idx, pair), 2);
    EXPECT_EQ(pair[0], 345679);
    EXPECT_EQ(pair[1], 12);
    // 4 ms apart is beyond the fixed 1.5 ms width. The pair still holds the earlier result, so the
    // zeros below prove that failure clears it.
    const float apart[2] = {1.0f, 5.0f};
    EXPECT_EQ(SP_Check_Bias(nullptr, apart, weights, 2, &count, idx, pair), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(pair[0], 0);
    EXPECT_EQ(pair[1], 0);
}
