#include "engine/acquisition/spot_cfix.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/runtime/status.h"

namespace {

AgpsAiding List(std::initializer_list<int> prns)
{
    AgpsAiding a{};
    for (int p : prns) a.entries[a.count++].prn = static_cast<uint8_t>(p);
    return a;
}

struct Scope {
    int16_t w[VL_SPOT_SCOPES] = {}, n[VL_SPOT_SCOPES] = {};
    int32_t open = 0;
};

Scope ScopeFor(const AgpsAiding& a, const SpotSatAge* ages, uint16_t week = 2400, uint32_t seconds = 100000)
{
    Scope s;
    s.open = CalcCphDoppScopeSpot2(&a, ages, week, seconds, s.w, s.n);
    return s;
}

// The scope table: the fourth-freshest age sets every satellite's scope.
TEST(SpotCFix, ScopeSelectionTable)
{
    struct Case {
        uint32_t age;
        int16_t w, n;
        int32_t open;
    };
    const Case cases[] = {
        {0, 128, 64, 0},  {12, 128, 64, 0},  {13, 256, 64, 0},   {30, 256, 64, 0},
        {31, 512, 64, 0}, {180, 512, 64, 0}, {200, 512, 134, 5}, {1000, 512, 406, 5},
    };
    const AgpsAiding a = List({3, 9, 14, 21, 30});
    for (const Case& c : cases) {
        SpotSatAge ages[33] = {};
        // Ages 0, 1, 2 for three satellites, the case's age for the other two: the fourth is the case's.
        const uint32_t own[5] = {0, 1, 2, c.age, c.age};
        for (int i = 0; i < 5; ++i) ages[a.entries[i].prn - 1] = SpotSatAge{2400, 100000 - own[i]};
        const Scope s = ScopeFor(a, ages);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(s.w[i], c.w) << c.age;
            EXPECT_EQ(s.n[i], c.n) << c.age;
        }
        EXPECT_EQ(s.open, c.open) << c.age;
    }
}

TEST(SpotCFix, ScopeAgesAcrossWeeksAndFromTheFirstEntryOfShortLists)
{
    SpotSatAge ages[33] = {};
    ages[0] = SpotSatAge{2399, 604790};  // PRN 1, last week: 10 + 20 = 30 s
    ages[4] = SpotSatAge{2400, 99990};   // PRN 5: 10 s
    Scope s = ScopeFor(List({1, 5}), ages, 2400, 20);
    EXPECT_EQ(s.w[0], 256);  // the first entry's 30 s
    ages[4] = SpotSatAge{2400, 15};
    s = ScopeFor(List({5, 1}), ages, 2400, 20);  // 5 s first
    EXPECT_EQ(s.w[0], 128);
    // A record from a later week is the oldest of all.
    SpotSatAge later[33] = {};
    const AgpsAiding a = List({2, 4, 6, 8});
    for (int i = 0; i < 4; ++i) later[a.entries[i].prn - 1] = SpotSatAge{2400, 100000 - static_cast<uint32_t>(i)};
    later[1] = SpotSatAge{2401, 0};  // PRN 2
    s = ScopeFor(a, later);
    EXPECT_EQ(s.w[0], 512);  // the fourth in age order is the later-week one
    EXPECT_GT(s.open, 0);
}

struct Fixture {
    std::vector<uint8_t> pad = std::vector<uint8_t>(kSpotCfixMemSize + 8);
    std::vector<uint16_t> samples = std::vector<uint16_t>(512 * 256, 0x5555);
    CFixRequest req{};
    RawResults results{};
    NcfixProfile profile{};
    int16_t codes[VL_RAW_RESULTS_MAX] = {};
    SpotSatAge ages[33] = {};
    int16_t strong = -1;
    Fixture()
    {
        req.coherentMs = 512;
        memset(req.expectedBits, 1, sizeof req.expectedBits);
        profile.cfix = NcfixCfixThresholds{14.0f, 15.0f, 6.31f, 0.1585f};
    }
    int32_t Manager(int32_t L, uint32_t size, uint8_t force = 0, const volatile uint8_t* abortByte = nullptr)
    {
        return SpotCFixMngr(0, pad.data(), size, samples.data(), &req, L, ages, 2400, 100000, 0, &results, &profile,
                            codes, 0.0f, 0, &strong, abortByte, force);
    }
};

TEST(SpotCFix, ManagerRefusesOtherLengthsShortPadsAndMissingRecords)
{
    Fixture f;
    // The published size covers every carved block: the context, the plan and
    // a cut matrix of 32768 samples (512 rows of 64, 128 of 256, ...).
    EXPECT_EQ(SpotCfix_MemSize(), static_cast<int32_t>(kSpotCfixMemSize));
    EXPECT_GE(kSpotCfixMemSize, sizeof(CFixContext) + 32768 * sizeof(ComplexS16));
    EXPECT_EQ(f.Manager(256, kSpotCfixMemSize), VL_CFIX_ERR_LENGTH);
    EXPECT_EQ(f.Manager(512, kSpotCfixMemSize - 1), VL_SPOT_ERR_ARGUMENT);
    EXPECT_EQ(SpotCFixMngr(0, f.pad.data(), kSpotCfixMemSize, f.samples.data(), &f.req, 512, nullptr, 2400, 0, 0,
                           &f.results, &f.profile, f.codes, 0, 0, &f.strong, nullptr, 0),
              VL_SPOT_ERR_ARGUMENT);
    volatile uint8_t abortByte = 1;
    EXPECT_EQ(f.Manager(512, kSpotCfixMemSize, 0, &abortByte), VL_ERR_CANCELLED);
}

TEST(SpotCFix, SpotSearchChecksItsScopes)
{
    Fixture f;
    f.req.aiding = List({3});
    int16_t w[VL_SPOT_SCOPES] = {512}, n[VL_SPOT_SCOPES] = {128};
    EXPECT_EQ(SpotCFix(f.pad.data(), kSpotCfixMemSize, f.samples.data(), &f.req, 512, &f.results, &f.profile, w, n,
                       f.codes, 0, 0, nullptr),
              VL_SPOT_ERR_ARGUMENT);  // 512 rows need a code scope of 64 at most
    w[0] = 512;
    n[0] = 64;
    EXPECT_EQ(SpotCFix(f.pad.data(), kSpotCfixMemSize, f.samples.data(), &f.req, 256, &f.results, &f.profile, w, n,
                       f.codes, 0, 0, nullptr),
              VL_CFIX_ERR_WIDTH);  // more rows than bins
    EXPECT_EQ(SpotCFix(f.pad.data(), kSpotCfixMemSize, f.samples.data(), &f.req, 440, &f.results, &f.profile, w, n,
                       f.codes, 0, 0, nullptr),
              VL_CFIX_ERR_LENGTH);
    f.req.expectedBits[4] = 9;
    EXPECT_EQ(SpotCFix(f.pad.data(), kSpotCfixMemSize, f.samples.data(), &f.req, 512, &f.results, &f.profile, w, n,
                       f.codes, 0, 0, nullptr),
              VL_CFIX_ERR_BITS);
    // The pad is checked before anything is written.
    EXPECT_EQ(SpotCFix(f.pad.data(), kSpotCfixMemSize - 8, f.samples.data(), &f.req, 512, &f.results, &f.profile, w, n,
                       f.codes, 0, 0, nullptr),
              VL_SPOT_ERR_ARGUMENT);
}

}  // namespace
