/*
 * Drives the aiding data manager through its public calls and compares return codes, entries and
 * outgoing callbacks with expected values. The AdmTest cases register types whose fake callbacks
 * log into the global gCalls and answer from a FakeData lying in the manager's own buffer, so a
 * test prepares an answer by writing through Data(). Time is passed into the calls, so periods of
 * hours run without waiting. The setup order is init, register, periods and ids, allowed types.
 * The later tests need no fixture: they pass a null manager, use the engine's own registration
 * table, or check the shared name tables.
 */
#include "engine/aiding/adm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/aiding/almanac.h"
#include "engine/aiding/almanac_builtin.h"
#include "engine/runtime/message_types.h"
#include "engine/runtime/status.h"

namespace {

// ---- Recording callbacks ----

// The buffer of a recorded type: what its callbacks answer.
struct FakeData {
    // The manager allocates this struct zero-filled, so a type no test has touched answers week 0,
    // status VL_OK and both flags clear.
    AgpsTime time;          // GetTime's answer
    int32_t timeStatus;     // GetTime's status
    uint32_t required;      // IsRequired's flag
    uint32_t expired;       // IsExpired's flag
    int32_t checkStatus;    // status of IsRequired / IsExpired
    int32_t refreshStatus;  // Refresh's status
};

// One callback as it was received. The two numbers depend on the callback: Set stores the kind and
// the expiration period, Clear puts the satellite mask in value, and the two checks store the
// period and then the satellite mask.
struct Call {
    std::string what;
    const void* data;
    uint32_t value;  // period, satellite mask or kind
    uint32_t satelliteMask;
    AgpsTime now;
};

// Global because the callbacks are plain functions that receive the type's buffer but no test
// object. Records stay in call order, so front and back tell which type was reached first and
// last.
std::vector<Call> gCalls;

int32_t FakeGetTime(void* pData, AgpsTime* pTime)
{
    gCalls.push_back({"GetTime", pData, 0, 0, {}});
    // The call is logged before this check, so a refused call still shows up in gCalls with a null
    // data pointer.
    if (pData == nullptr) return VL_ERR_ARGUMENT;
    *pTime = static_cast<FakeData*>(pData)->time;
    // The time has been written even when this status is an error, which lets a test see whether
    // the manager drops a time that comes with a failure.
    return static_cast<FakeData*>(pData)->timeStatus;
}

// Kept for comparing addresses: they show that the caller's own pointers reach Set. They are not
// dereferenced, since they may outlive the test's locals.
const AgpsTime* gLastCallerTime = nullptr;
const void* gLastSource = nullptr;

int32_t FakeSet(void* pData, uint8_t kind, const void* pSource, const AgpsTime* pCallerTime, uint32_t expiration,
                uint8_t* pChanged)
{
    gCalls.push_back({"Set", pData, kind, expiration, {}});
    gLastCallerTime = pCallerTime;
    gLastSource = pSource;
    if (pData == nullptr) return VL_ERR_ARGUMENT;
    // The source must be an AgpsTime here. Copying it into the buffer makes it the data set's own
    // time, which later GetTime calls answer and from which the manager derives update and expiry
    // times.
    static_cast<FakeData*>(pData)->time = *static_cast<const AgpsTime*>(pSource);
    *pChanged = 1;
    return 7;  // passed back as it is
}

int32_t FakeClear(void* pData, uint32_t satelliteMask)
{
    gCalls.push_back({"Clear", pData, satelliteMask, 0, {}});
    return VL_OK;
}

int32_t FakeIsRequired(void* pData, const AgpsTime* pNow, uint32_t period, uint32_t satelliteMask, uint32_t* pOut)
{
    gCalls.push_back({"IsRequired", pData, period, satelliteMask, *pNow});
    if (pData == nullptr) return VL_ERR_ARGUMENT;
    *pOut = static_cast<FakeData*>(pData)->required;
    // Flag and status are independent, so a test can report a type as due and return an error for
    // it in the same call.
    return static_cast<FakeData*>(pData)->checkStatus;
}

int32_t FakeIsExpired(void* pData, const AgpsTime* pNow, uint32_t period, uint32_t satelliteMask, uint32_t* pOut)
{
    gCalls.push_back({"IsExpired", pData, period, satelliteMask, *pNow});
    if (pData == nullptr) return VL_ERR_ARGUMENT;
    *pOut = static_cast<FakeData*>(pData)->expired;
    return static_cast<FakeData*>(pData)->checkStatus;
}

int32_t FakeRefresh(void* pData, const AgpsTime* pNow)
{
    gCalls.push_back({"Refresh", pData, 0, 0, *pNow});
    if (pData == nullptr) return VL_ERR_ARGUMENT;
    return static_cast<FakeData*>(pData)->refreshStatus;
}

// Counts by callback name across types; which type was called has to be read from the data pointer
// of the record.
uint32_t CountCalls(const std::string& what)
{
    uint32_t n = 0;
    for (const Call& c : gCalls) n += c.what == what ? 1 : 0;
    return n;
}

AgpsTime Gps(uint16_t week, uint32_t seconds)
{
    return AgpsTime{.week = week, .seconds = seconds, .nanoseconds = 0};
}

// Works on a copy, so one base time can serve for many offsets.
AgpsTime Later(AgpsTime t, int32_t seconds)
{
    VlTimeAddSec(&t, seconds);
    return t;
}

bool SameTime(const AgpsTime& a, const AgpsTime& b)
{
    return a.week == b.week && a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
}

// Each mask is one bit, at the registration index minus one: TLM has index 11 and bit 1024,
// SA-ephemeris index 14 and bit 8192. Calls that take a mask accept several of them joined with |.
constexpr uint32_t kAlm = VL_AIDING_TYPE_ALMANAC;
constexpr uint32_t kEph = VL_AIDING_TYPE_EPHEMERIS;
constexpr uint32_t kIono = VL_AIDING_TYPE_IONOSPHERE;
constexpr uint32_t kBits = VL_AIDING_TYPE_BITS;
constexpr uint32_t kTlm = VL_AIDING_TYPE_TLM;
constexpr uint32_t kHca = VL_AIDING_TYPE_HARD_CODED_ALMANAC;
constexpr uint32_t kSa = VL_AIDING_TYPE_SA_EPHEMERIS;

// A manager with recorded types in the engine's entries and periods.
class AdmTest : public ::testing::Test {
protected:
    // The index counts from one, while the manager's entries array counts from zero, so the row
    // with index 3 is adm_.entries[2] in the tests.
    struct Row {
        uint32_t index;
        const char* name;
        uint32_t size;
        uint16_t refreshId, initialId;
        uint32_t expiration, update, pending, refresh;
    };
    // Three rows are special cases. HardCodedAlmanac has size 0 and so gets no buffer, Bits has
    // refresh period 0, and SAEphemeris is registered although the default allowed mask leaves it
    // out. The last two almanac-like rows, 12 and 14, use one id for both the first and later
    // requests.
    static constexpr Row kRows[] = {
        {1, "Almanac", sizeof(FakeData), 0x8002, 0x8019, 31449600, 1814400, 300, 3600},
        {2, "Ephemeris", sizeof(FakeData), 0x8001, 0x8018, 14400, 7200, 300, 600},
        {3, "Ionosphere", sizeof(FakeData), 0x8006, 0x801A, 94348800, 7200, 300, 600},
        {10, "Bits", sizeof(FakeData), 0x800F, 0x801B, 604800, 604800, 300, 0},
        {11, "TLM", sizeof(FakeData), 0x8009, 0x801C, 14400, 900, 300, 300},
        {12, "HardCodedAlmanac", 0, 0x801E, 0x801E, 31449600, 1814400, 300, 3600},
        {14, "SAEphemeris", sizeof(FakeData), 0x8010, 0x8010, 14400, 7200, 300, 600},
    };

    void SetUp() override
    {
        gCalls.clear();
        ASSERT_EQ(AdmInit(&adm_), VL_OK);
        for (const Row& r : kRows) {
            // Registration has to come before the periods and ids, because registering an index
            // replaces its whole entry and would wipe values set earlier.
            ASSERT_EQ(VlAdmSet(&adm_, r.index, r.name, r.size, FakeGetTime, FakeSet, FakeClear, FakeIsRequired,
                               FakeIsExpired, FakeRefresh),
                      VL_OK);
            ASSERT_EQ(VlAdmPeriodsSet(&adm_, r.index, r.expiration, r.update, r.pending, r.refresh), VL_OK);
            ASSERT_EQ(VlAdmCommSet(&adm_, r.index, r.refreshId, r.initialId), VL_OK);
        }
        // Calls that serve data look at this mask as well as at the registration, so without this
        // step the rows above would not be usable.
        ASSERT_EQ(AdmSetDataTypesAllowed(&adm_, VL_ADM_DEFAULT_ALLOWED), VL_OK);
        // Cleared a second time so that tests count from zero whatever the setup may have logged.
        gCalls.clear();
    }
    void TearDown() override { EXPECT_EQ(AdmDestroy(&adm_), VL_OK); }

    // Gives access to the manager's buffer itself, not a copy, so a write changes what the next
    // callback answers. The mask must be one allowed type with a buffer; otherwise the result may
    // be null and the caller would dereference it.
    FakeData* Data(uint32_t mask)
    {
        void* p = nullptr;
        EXPECT_EQ(AdmGetDataPtr(&adm_, mask, &p), VL_OK);
        return static_cast<FakeData*>(p);
    }

    VlAdm adm_{};
};

// ---- The request cycle ----

// What the maintenance thread does each pass: close requests whose pending
// period has passed, then request what is due and not outstanding.
struct Maintenance {
    // Grows over all passes, so a test sees a repeated request as a change of size and reads the
    // newest message at the end.
    std::vector<VlCommMessage> sent;

    // The steps depend on their order: cancel stale requests, collect what is due, remove what is
    // pending, then start and build. A failing ASSERT leaves just this function, and the calling
    // test goes on.
    void Pass(VlAdm* pAdm, uint32_t mask, const AgpsTime& now)
    {
        uint32_t stale = 0;
        ASSERT_EQ(AdmPendingExpiredState(pAdm, mask, &now, &stale), VL_OK);
        // Must happen before the pending mask is read below. Otherwise a timed-out type would
        // still count as outstanding and its retry would slip to the next pass.
        if (stale != 0) AdmCancelUpdate(pAdm, stale);
        uint32_t byTime = 0, byContent = 0, pending = 0;
        ASSERT_EQ(AdmUpdateRequired(pAdm, mask, &now, &byTime), VL_OK);
        // The status is not checked, because it is the last callback's status and not a verdict on
        // the call. With HardCodedAlmanac in the mask, its callback refuses the null buffer and
        // the result is an error although the other types were checked properly.
        AdmIsUpdateRequired(pAdm, mask, &now, &byContent, 0xFFFFFFFF);
        ASSERT_EQ(AdmPendingUpdate(pAdm, mask, &pending), VL_OK);
        // A type is due if either its clock or its content says so. With ephemeris due by time and
        // already pending, the value is 2 & ~2 = 0 and nothing is sent.
        const uint32_t due = (byTime | byContent) & ~pending;
        if (due == 0) return;
        // Starting comes first because it records the pending start time, which PrepareRequest
        // puts into a type's first message.
        ASSERT_EQ(AdmStartUpdate(pAdm, due, &now), VL_OK);
        VlCommMessageBundle bundle{};
        ASSERT_EQ(AdmPrepareRequest(pAdm, due, &bundle), VL_OK);
        for (uint32_t i = 0; i < bundle.count; ++i) sent.push_back(bundle.messages[i]);
    }
};

TEST_F(AdmTest, CycleRequestsOnceAdoptsExpiresAndRefreshes)
{
    const AgpsTime t0 = Gps(2400, 100000);
    Maintenance m;

    // No data: due at once, asked for once with the initial id.
    m.Pass(&adm_, kEph, t0);
    ASSERT_EQ(m.sent.size(), 1u);
    EXPECT_EQ(m.sent[0].id, 0x8018);
    EXPECT_TRUE(SameTime(m.sent[0].time, t0));
    EXPECT_EQ(m.sent[0].payload, nullptr);
    EXPECT_EQ(AdmIsPendingUpdate(&adm_, kEph), 1);
    // The pending period is 300 seconds, so 299 is the last whole second at which the request
    // still counts as outstanding.
    for (int32_t s : {1, 10, 299}) m.Pass(&adm_, kEph, Later(t0, s));
    EXPECT_EQ(m.sent.size(), 1u) << "a request outstanding is not sent again";

    // The pending period passes unanswered: asked again, now with the refresh id.
    m.Pass(&adm_, kEph, Later(t0, 300));
    ASSERT_EQ(m.sent.size(), 2u);
    // Building the first request was enough to switch ids; no answer had arrived and no update had
    // ended by then.
    EXPECT_EQ(m.sent[1].id, 0x8001);
    m.Pass(&adm_, kEph, Later(t0, 301));
    EXPECT_EQ(m.sent.size(), 2u);

    // The data arrive: stored, the update closed, a save asked for.
    const AgpsTime dataTime = Later(t0, 200);  // the data set's own time
    const AgpsTime arrival = Later(t0, 400);
    // FakeSet copies this time into the buffer. The data are therefore 200 seconds old on arrival,
    // which separates periods counted from the data's time from those counted from the arrival.
    const VlAidingPayload payload{.kind = 1, .pSource = &dataTime};
    uint8_t changed = 0;
    EXPECT_EQ(AdmSetData(&adm_, kEph, 0, &payload, &arrival, &changed), 7);
    EXPECT_EQ(changed, 1);
    uint32_t ended = 0;
    // Storing the data does not close the request. This call clears the pending bit, records the
    // arrival as the last refresh time and derives the update and expiry times from the data set's
    // own time.
    ASSERT_EQ(AdmEndUpdate(&adm_, kEph, &arrival, &ended), VL_OK);
    EXPECT_EQ(ended, kEph);
    EXPECT_EQ(AdmIsPendingUpdate(&adm_, kEph), 0);
    ASSERT_EQ(AdmSaveRequest(&adm_, kEph), VL_OK);
    uint32_t save = 0;
    // Almanac is in the query but had no save requested, so its bit must stay out of the answer.
    ASSERT_EQ(AdmSaveRequired(&adm_, kEph | kAlm, &save), VL_OK);
    EXPECT_EQ(save, kEph);
    ASSERT_EQ(AdmSaveEnd(&adm_, kEph), VL_OK);
    ASSERT_EQ(AdmSaveRequired(&adm_, kEph, &save), VL_OK);
    EXPECT_EQ(save, 0u);

    // Valid: nothing due until the update period has run from the data's time.
    uint32_t in = 0;
    ASSERT_EQ(AdmUpdateRequiredIn(&adm_, kEph, &arrival, &in), VL_OK);
    EXPECT_EQ(in, 7200u - 200u);
    ASSERT_EQ(AdmExpiresIn(&adm_, kEph, &arrival, &in), VL_OK);
    EXPECT_EQ(in, 14400u - 200u);
    AgpsTime at{};
    // The almanac holds no data and so does not take part in the minimum; the answer is ephemeris
    // alone.
    ASSERT_EQ(AdmExpiresAt(&adm_, kEph | kAlm, &at), VL_OK);
    EXPECT_TRUE(SameTime(at, Later(dataTime, 14400)));
    m.Pass(&adm_, kEph, Later(dataTime, 7199));
    EXPECT_EQ(m.sent.size(), 2u);

    // Due again: one request, with the refresh id and the last refresh time.
    m.Pass(&adm_, kEph, Later(dataTime, 7200));
    // The update is due at exactly 7200 seconds, not one second later. The refresh check further
    // down is strict instead: not due at 600, due at 601.
    ASSERT_EQ(m.sent.size(), 3u);
    EXPECT_EQ(m.sent[2].id, 0x8001);
    EXPECT_TRUE(SameTime(m.sent[2].time, arrival));
    m.Pass(&adm_, kEph, Later(dataTime, 7300));
    EXPECT_EQ(m.sent.size(), 3u);

    // Expired by content, as the type's callback says.
    Data(kEph)->expired = 1;
    uint32_t expired = 0;
    const AgpsTime late = Later(dataTime, 14401);
    // Both types are asked in bit order, almanac first, so the last record belongs to ephemeris
    // and carries its period.
    ASSERT_EQ(AdmIsExpired(&adm_, kEph | kAlm, &late, &expired, 0x10), VL_OK);
    EXPECT_EQ(expired, kEph);
    EXPECT_EQ(gCalls.back().what, "IsExpired");
    EXPECT_EQ(gCalls.back().value, 14400u);  // the type's expiration period
    EXPECT_EQ(gCalls.back().satelliteMask, 0x10u);

    // Refresh: due after the refresh period from the update's end.
    uint32_t refresh = 0;
    const AgpsTime beforeRefresh = Later(arrival, 600);
    ASSERT_EQ(AdmRefreshRequired(&adm_, kEph, &beforeRefresh, &refresh), VL_OK);
    EXPECT_EQ(refresh, 0u);
    const AgpsTime refreshTime = Later(arrival, 601);
    ASSERT_EQ(AdmRefreshRequired(&adm_, kEph, &refreshTime, &refresh), VL_OK);
    EXPECT_EQ(refresh, kEph);
    // Runs the type's callback and marks the refresh as pending. The type then stops being due,
    // and the mark stays until AdmEndRefresh.
    ASSERT_EQ(AdmRefreshData(&adm_, kEph, &refreshTime), VL_OK);
    EXPECT_EQ(CountCalls("Refresh"), 1u);
    uint32_t refreshing = 0;
    ASSERT_EQ(AdmPendingRefresh(&adm_, kEph | kAlm, &refreshing), VL_OK);
    EXPECT_EQ(refreshing, kEph);
    ASSERT_EQ(AdmRefreshRequired(&adm_, kEph, &refreshTime, &refresh), VL_OK);
    EXPECT_EQ(refresh, 0u);
    ASSERT_EQ(AdmEndRefresh(&adm_, kEph, &refreshTime, &ended), VL_OK);
    ASSERT_EQ(AdmPendingRefresh(&adm_, kEph, &refreshing), VL_OK);
    EXPECT_EQ(refreshing, 0u);
    ASSERT_EQ(AdmRefreshRequiredIn(&adm_, kEph, &refreshTime, &in), VL_OK);
    // The next refresh counts from the end of this one, so the full period is left.
    EXPECT_EQ(in, 600u);
}

TEST_F(AdmTest, RequestsForSeveralTypesGoInOneBundleOnce)
{
    const AgpsTime t0 = Gps(2400, 0);
    Maintenance m;
    // The registered types; SA-ephemeris is registered but not allowed.
    const uint32_t all = kAlm | kEph | kIono | kBits | kTlm | kHca | kSa;
    m.Pass(&adm_, all, t0);
    std::vector<uint16_t> ids;
    for (const VlCommMessage& msg : m.sent) ids.push_back(msg.id);
    // Messages follow bit order, not the order in which the mask was written. Each type uses its
    // initial id, and SA-ephemeris adds no seventh message.
    const std::vector<uint16_t> expected = {0x8019, 0x8018, 0x801A, 0x801B, 0x801C, 0x801E};
    EXPECT_EQ(ids, expected);
    m.Pass(&adm_, all, Later(t0, 100));
    EXPECT_EQ(m.sent.size(), expected.size());
}

TEST_F(AdmTest, PrepareRequestUsesTheInitialIdOnceThenTheRefreshId)
{
    const AgpsTime start = Gps(2400, 50);
    ASSERT_EQ(AdmStartUpdate(&adm_, kTlm, &start), VL_OK);
    VlCommMessageBundle b{};
    // A leftover count must be overwritten, not added to: the call has to end with 1, not 10.
    b.count = 9;
    ASSERT_EQ(AdmPrepareRequest(&adm_, kTlm, &b), VL_OK);
    ASSERT_EQ(b.count, 1);
    EXPECT_EQ(b.messages[0].id, 0x801C);
    EXPECT_TRUE(SameTime(b.messages[0].time, start));
    EXPECT_EQ(b.messages[0].payload, nullptr);

    const AgpsTime end = Gps(2400, 80);
    uint32_t out = 0;
    ASSERT_EQ(AdmEndUpdate(&adm_, kTlm, &end, &out), VL_OK);
    ASSERT_EQ(AdmPrepareRequest(&adm_, kTlm, &b), VL_OK);
    ASSERT_EQ(b.count, 1);
    EXPECT_EQ(b.messages[0].id, 0x8009);
    EXPECT_TRUE(SameTime(b.messages[0].time, end));  // the last refresh time
    EXPECT_EQ(b.messages[0].payload, nullptr);
}

TEST_F(AdmTest, PrepareRequestRefusesMoreThanABundleHolds)
{
    // Allow eleven types: the bundle holds ten messages.
    ASSERT_EQ(AdmSetDataTypesAllowed(&adm_, 0x7FF), VL_OK);
    // Of the eleven bits in 0x7FF only five are registered here, yet all of them take a place in
    // the bundle. The first ten fill it and the eleventh turns the result into a range error, with
    // the count left at the maximum.
    VlCommMessageBundle b{};
    EXPECT_EQ(AdmPrepareRequest(&adm_, 0x7FF, &b), VL_ERR_RANGE);
    EXPECT_EQ(b.count, VL_COMM_BUNDLE_MAX);
}

TEST_F(AdmTest, ForcedUpdateOfAPendingTypeIsStaleAtOnce)
{
    const AgpsTime now = Gps(2400, 1000);
    ASSERT_EQ(AdmStartUpdate(&adm_, kEph, &now), VL_OK);
    uint32_t stale = 0;
    ASSERT_EQ(AdmPendingExpiredState(&adm_, kEph, &now, &stale), VL_OK);
    EXPECT_EQ(stale, 0u);
    // Forcing affects both checks the maintenance pass makes: the old request becomes stale
    // without waiting 300 seconds, and the type becomes due. One pass can then cancel it and ask
    // again.
    ASSERT_EQ(AdmForceUpdate(&adm_, kEph, &now), VL_OK);
    ASSERT_EQ(AdmPendingExpiredState(&adm_, kEph, &now, &stale), VL_OK);
    EXPECT_EQ(stale, kEph);
    uint32_t due = 0;
    ASSERT_EQ(AdmUpdateRequired(&adm_, kEph, &now, &due), VL_OK);
    EXPECT_EQ(due, kEph);
}

TEST_F(AdmTest, ForcedRefreshIsDueAtOnce)
{
    const AgpsTime now = Gps(2400, 1000);
    uint32_t out = 0;
    // Ending an update also starts the refresh clock, which puts the next refresh 3600 seconds
    // ahead. That is why one second later nothing is due until it is forced.
    ASSERT_EQ(AdmEndUpdate(&adm_, kAlm, &now, &out), VL_OK);
    uint32_t due = 0;
    const AgpsTime soon = Later(now, 1);
    ASSERT_EQ(AdmRefreshRequired(&adm_, kAlm, &soon, &due), VL_OK);
    EXPECT_EQ(due, 0u);
    ASSERT_EQ(AdmForceRefresh(&adm_, kAlm, &now), VL_OK);
    ASSERT_EQ(AdmRefreshRequired(&adm_, kAlm, &soon, &due), VL_OK);
    EXPECT_EQ(due, kAlm);
}

TEST_F(AdmTest, FailedRefreshKeepsItsTimes)
{
    const AgpsTime now = Gps(2400, 1000);
    uint32_t out = 0;
    ASSERT_EQ(AdmEndUpdate(&adm_, kIono, &now, &out), VL_OK);
    // The callback's failure is not returned by AdmRefreshData, which still answers VL_OK. A
    // caller learns of it only from the type staying due: 700 seconds have passed against a period
    // of 600.
    Data(kIono)->refreshStatus = -3;
    const AgpsTime later = Later(now, 700);
    ASSERT_EQ(AdmRefreshData(&adm_, kIono, &later), VL_OK);
    uint32_t due = 0;
    ASSERT_EQ(AdmRefreshRequired(&adm_, kIono, &later, &due), VL_OK);
    EXPECT_EQ(due, kIono);  // still due: the refresh did not happen
}

TEST_F(AdmTest, EndUpdateWithoutClockTakesTheDataSetsOwnTime)
{
    FakeData* d = Data(kIono);
    d->time = Gps(2399, 5000);
    // Week 0 means that the clock is not set. The end time then falls back to the data set's time,
    // so dataTime becomes week 2399 and the update is due 7200 seconds after that.
    const AgpsTime unset{};
    uint32_t out = 0;
    ASSERT_EQ(AdmEndUpdate(&adm_, kIono, &unset, &out), VL_OK);
    EXPECT_TRUE(SameTime(adm_.entries[2].dataTime, d->time));
    EXPECT_TRUE(SameTime(adm_.entries[2].updateRequiredTime, Later(d->time, 7200)));

    // A data set without usable time: derived times are cleared.
    d->timeStatus = -2;
    const AgpsTime now = Gps(2400, 0);
    // With a usable clock, dataTime takes the caller's time even though the data set has none. The
    // derived times need the data's own time, so they go back to week 0, the mark for not known.
    ASSERT_EQ(AdmEndUpdate(&adm_, kIono, &now, &out), VL_OK);
    EXPECT_EQ(adm_.entries[2].updateRequiredTime.week, 0);
    EXPECT_EQ(adm_.entries[2].expiryTime.week, 0);
    EXPECT_TRUE(SameTime(adm_.entries[2].dataTime, now));
}

TEST_F(AdmTest, EndWithoutBufferReportsNullHandleAndLeavesItsBitClear)
{
    const AgpsTime now = Gps(2400, 0);
    // Filled with ones so that a bit the call fails to clear would show. The comparison covers
    // just the bits asked for.
    uint32_t out = 0xFFFFFFFF;
    // One type without a buffer makes the call fail, but ephemeris in the same mask is still ended
    // and reported. The output has to be read even on this error.
    EXPECT_EQ(AdmEndUpdate(&adm_, kEph | kHca, &now, &out), VL_ERR_NULL_HANDLE);
    EXPECT_EQ(out & (kEph | kHca), kEph);
    out = 0xFFFFFFFF;
    EXPECT_EQ(AdmEndRefresh(&adm_, kHca, &now, &out), VL_ERR_NULL_HANDLE);
    EXPECT_EQ(out & kHca, 0u);
}

TEST_F(AdmTest, PeriodSettersRecomputeFromTheDataSetsTime)
{
    FakeData* d = Data(kAlm);
    d->time = Gps(2400, 1000);
    // Each setter takes effect at once by adding the new period to the time GetTime answers: 1000
    // + 50 gives 1050 for the update, and 60 and 70 do the same for expiry and refresh.
    ASSERT_EQ(AdmSetUpdatePeriod(&adm_, kAlm, 50), VL_OK);
    ASSERT_EQ(AdmSetExpirationPeriod(&adm_, kAlm, 60), VL_OK);
    ASSERT_EQ(AdmSetRefreshPeriod(&adm_, kAlm, 70), VL_OK);
    ASSERT_EQ(AdmSetPendingExpirationPeriod(&adm_, kAlm, 80), VL_OK);
    const VlAdmEntry& e = adm_.entries[0];
    EXPECT_TRUE(SameTime(e.updateRequiredTime, Gps(2400, 1050)));
    EXPECT_TRUE(SameTime(e.expiryTime, Gps(2400, 1060)));
    EXPECT_TRUE(SameTime(e.nextRefreshTime, Gps(2400, 1070)));
    uint32_t v = 0;
    ASSERT_EQ(AdmGetPendingExpirationPeriod(&adm_, kAlm, &v), VL_OK);
    EXPECT_EQ(v, 80u);
    ASSERT_EQ(AdmGetRefreshPeriod(&adm_, kAlm, &v), VL_OK);
    EXPECT_EQ(v, 70u);

    d->timeStatus = -1;
    // Without a usable data time the setter still succeeds, and it clears the derived time instead
    // of keeping the old 1050.
    ASSERT_EQ(AdmSetUpdatePeriod(&adm_, kAlm, 55), VL_OK);
    EXPECT_EQ(e.updateRequiredTime.week, 0);
}

TEST_F(AdmTest, PeriodGettersNeedExactlyOneAllowedType)
{
    uint32_t v = 0;
    ASSERT_EQ(AdmGetUpdatePeriod(&adm_, kEph, &v), VL_OK);
    EXPECT_EQ(v, 7200u);
    // The output is written although the call fails. The types are visited in bit order, so
    // ephemeris overwrites the almanac's 31449600.
    EXPECT_EQ(AdmGetExpirationPeriod(&adm_, kAlm | kEph, &v), VL_ERR_ARGUMENT);
    EXPECT_EQ(v, 14400u);  // the second chosen type's
    EXPECT_EQ(AdmGetExpirationPeriod(&adm_, kSa, &v), VL_ERR_NOT_SUPPORTED);
}

TEST_F(AdmTest, SaEphemerisIsRegisteredButNeverServed)
{
    const AgpsTime now = Gps(2400, 0);
    // Any non-null pointer would do; it shows that the refused call leaves the output alone.
    void* p = this;
    uint32_t out = 0;
    AgpsTime t{};
    EXPECT_EQ(AdmGetDataPtr(&adm_, kSa, &p), VL_ERR_ARGUMENT);
    EXPECT_EQ(p, this);
    EXPECT_EQ(AdmGetDataTime(&adm_, kSa, &t), VL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(AdmGetUpdatePeriod(&adm_, kSa, &out), VL_ERR_NOT_SUPPORTED);
    const AgpsTime src = now;
    const VlAidingPayload payload{.kind = 1, .pSource = &src};
    uint8_t changed = 0;
    EXPECT_EQ(AdmSetData(&adm_, kSa, 0, &payload, &now, &changed), VL_ERR_NOT_SUPPORTED);
    // The error codes differ by kind of call. Those serving one type refuse a type that is not
    // allowed, while those working on a mask skip it and succeed with nothing reported.
    EXPECT_EQ(AdmIsUpdateRequired(&adm_, kSa, &now, &out, 0xFFFFFFFF), VL_OK);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(AdmEndUpdate(&adm_, kSa, &now, &out), VL_OK);
    EXPECT_EQ(adm_.entries[13].dataTime.week, 0);
    EXPECT_TRUE(gCalls.empty());
    EXPECT_NE(adm_.entries[13].data, nullptr);  // its buffer exists all the same
}

TEST_F(AdmTest, QueriesEndingInInWithoutDataLeaveTheFarValue)
{
    const AgpsTime now = Gps(2400, 0);
    uint32_t in = 0;
    ASSERT_EQ(AdmUpdateRequiredIn(&adm_, 0xFFFFFFFF, &now, &in), VL_OK);
    // The largest int32_t value is the starting point of the minimum, so a caller reads it as
    // nothing scheduled. AdmExpiresAt answers the same case with week 0x7FFF.
    EXPECT_EQ(in, 2147483647u);
    ASSERT_EQ(AdmExpiresIn(&adm_, 0xFFFFFFFF, &now, &in), VL_OK);
    EXPECT_EQ(in, 2147483647u);
    ASSERT_EQ(AdmPendingExpiresIn(&adm_, 0xFFFFFFFF, &now, &in), VL_OK);
    EXPECT_EQ(in, 2147483647u);
    AgpsTime at{};
    ASSERT_EQ(AdmExpiresAt(&adm_, 0xFFFFFFFF, &at), VL_OK);
    EXPECT_EQ(at.week, 0x7FFF);

    ASSERT_EQ(AdmStartUpdate(&adm_, kTlm, &now), VL_OK);
    const AgpsTime later = Later(now, 100);
    ASSERT_EQ(AdmPendingExpiresIn(&adm_, 0xFFFFFFFF, &later, &in), VL_OK);
    // TLM was started 100 seconds ago with a pending period of 300, which leaves 200. The other
    // types have no request outstanding and do not count.
    EXPECT_EQ(in, 200u);
    const AgpsTime muchLater = Later(now, 1000);
    ASSERT_EQ(AdmPendingExpiresIn(&adm_, 0xFFFFFFFF, &muchLater, &in), VL_OK);
    EXPECT_EQ(in, 0u);  // past: 0, not negative
}

TEST_F(AdmTest, NeverRefreshedTypeOverwritesTheRefreshMinimum)
{
    const AgpsTime now = Gps(2400, 0);
    uint32_t out = 0;
    // Gives both types a refresh clock starting at now. Without it they would count as never
    // refreshed, the case examined below.
    ASSERT_EQ(AdmEndUpdate(&adm_, kAlm | kEph, &now, &out), VL_OK);
    uint32_t in = 0;
    const AgpsTime later = Later(now, 100);
    ASSERT_EQ(AdmRefreshRequiredIn(&adm_, kAlm | kEph, &later, &in), VL_OK);
    EXPECT_EQ(in, 500u);  // ephemeris: 600 - 100
    // Bits (never refreshed, period 0) comes after them in bit order.
    ASSERT_EQ(AdmRefreshRequiredIn(&adm_, kAlm | kEph | kBits, &later, &in), VL_OK);
    // A type never refreshed does not take part in the minimum but replaces it with its full
    // period. For bits that is 0, which wipes out the 500 found before it.
    EXPECT_EQ(in, 0u);
    // TLM after bits competes with the value bits left.
    ASSERT_EQ(AdmEndUpdate(&adm_, kTlm, &now, &out), VL_OK);
    ASSERT_EQ(AdmRefreshRequiredIn(&adm_, kIono | kTlm, &later, &in), VL_OK);
    // Ionosphere has the lower bit and sets 600 first; TLM then wins the comparison with 200. In
    // the opposite bit order the overwrite would hide TLM's value.
    EXPECT_EQ(in, 200u);  // ionosphere never refreshed: 600, then TLM 300 - 100
    ASSERT_EQ(AdmRefreshRequiredIn(&adm_, kBits, &later, &in), VL_OK);
    EXPECT_EQ(in, 0u);
}

TEST_F(AdmTest, DataTimeIsTheCallbacksTimeAndStatus)
{
    FakeData* d = Data(kAlm);
    d->time = Gps(2400, 777);
    AgpsTime t{};
    EXPECT_EQ(AdmGetDataTime(&adm_, kAlm, &t), VL_OK);
    EXPECT_TRUE(SameTime(t, d->time));

    // No usable time is an error, not a zero time reported as success.
    d->timeStatus = -2;
    EXPECT_EQ(AdmGetDataTime(&adm_, kAlm, &t), -2);
    // FakeGetTime did write week 2400 here, so the manager must have cleared the time because of
    // the status.
    EXPECT_EQ(t.week, 0);
    // The built-in almanac's entry has no buffer: the callback refuses.
    EXPECT_EQ(AdmGetDataTime(&adm_, kHca, &t), VL_ERR_ARGUMENT);
    // Several types have no one time: nothing is read, 0, and the time is
    // not set.
    gCalls.clear();
    // Set to a non-zero time first, so that the zeros checked below must come from the call.
    t = Gps(2400, 5);
    EXPECT_EQ(AdmGetDataTime(&adm_, kAlm | kEph, &t), VL_OK);
    EXPECT_EQ(t.week, 0);
    EXPECT_EQ(t.seconds, 0u);
    EXPECT_TRUE(gCalls.empty());
    // An empty mask is an error, unlike a mask of several types, which succeeds without a time.
    EXPECT_EQ(AdmGetDataTime(&adm_, 0, &t), VL_ERR_NOT_SUPPORTED);
}

TEST_F(AdmTest, SetDataHandsThePayloadToTheTypesSet)
{
    const AgpsTime source = Gps(2400, 42);
    const AgpsTime caller = Gps(2400, 43);
    const VlAidingPayload payload{.kind = 2, .pSource = &source};
    uint8_t changed = 9;
    // The result is the callback's own status, so a caller can see values other than the manager's
    // codes.
    EXPECT_EQ(AdmSetData(&adm_, kTlm, 123, &payload, &caller, &changed), 7);
    EXPECT_EQ(changed, 1);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].what, "Set");
    EXPECT_EQ(gCalls[0].data, Data(kTlm));
    EXPECT_EQ(gCalls[0].value, 2u);              // kind
    EXPECT_EQ(gCalls[0].satelliteMask, 14400u);  // the expiration period
    EXPECT_EQ(gLastCallerTime, &caller);
    EXPECT_EQ(gLastSource, &source);

    // The refusals have different codes: a null payload fails, null pointers and several types are
    // bad arguments, and a type that is not allowed is not supported.
    EXPECT_EQ(AdmSetData(&adm_, kTlm, 0, nullptr, &caller, &changed), VL_ERR_FAILED);
    EXPECT_EQ(AdmSetData(&adm_, kTlm, 0, &payload, &caller, nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(AdmSetData(nullptr, kTlm, 0, &payload, &caller, &changed), VL_ERR_ARGUMENT);
    EXPECT_EQ(AdmSetData(&adm_, kTlm | kEph, 0, &payload, &caller, &changed), VL_ERR_ARGUMENT);
    EXPECT_EQ(AdmSetData(&adm_, kSa, 0, &payload, &caller, &changed), VL_ERR_NOT_SUPPORTED);
    ASSERT_EQ(VlAdmSet(&adm_, 4, "LT", 8, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), VL_OK);
    // This type is allowed by the default mask but was registered without a Set callback, which
    // counts as not supported as well.
    EXPECT_EQ(AdmSetData(&adm_, VL_AIDING_TYPE_LT_EPHEMERIS, 0, &payload, &caller, &changed), VL_ERR_NOT_SUPPORTED);
}

TEST_F(AdmTest, ChecksReportTheTypesWhoseCallbacksSaySo)
{
    Data(kAlm)->required = 1;
    Data(kTlm)->required = 1;
    // An error status with the flag set: the flag alone decides whether TLM is reported, so it
    // must still appear in the output.
    Data(kTlm)->checkStatus = 5;
    const AgpsTime now = Gps(2400, 0);
    uint32_t out = 0;
    // HardCodedAlmanac's callback gets its null buffer, refuses, reports nothing.
    EXPECT_EQ(AdmIsUpdateRequired(&adm_, kAlm | kEph | kTlm | kHca, &now, &out, 0x3), VL_ERR_ARGUMENT);
    EXPECT_EQ(out, kAlm | kTlm);
    EXPECT_EQ(CountCalls("IsRequired"), 4u);
    EXPECT_EQ(gCalls.back().data, nullptr);
    EXPECT_EQ(gCalls[0].value, 1814400u);                                    // the almanac's update period
    // Without HardCodedAlmanac, TLM is visited last and its 5 becomes the result. The same check
    // can therefore return another status just because the mask changed.
    EXPECT_EQ(AdmIsUpdateRequired(&adm_, kAlm | kTlm, &now, &out, 0x3), 5);  // the last callback's status
    EXPECT_EQ(AdmIsExpired(&adm_, kAlm, nullptr, &out, 0), VL_ERR_ARGUMENT);
    EXPECT_EQ(AdmIsExpired(&adm_, kAlm, &now, nullptr, 0), VL_ERR_ARGUMENT);
}

TEST_F(AdmTest, ClearDataReachesOnlyTypesWithABuffer)
{
    EXPECT_EQ(AdmClearData(&adm_, kAlm | kHca | kEph, 0x84), VL_OK);
    // HardCodedAlmanac has a Clear callback but no buffer, and is skipped before the call. The
    // checks differ: they do pass a null buffer to their callback.
    ASSERT_EQ(CountCalls("Clear"), 2u);
    EXPECT_EQ(gCalls[0].value, 0x84u);
    EXPECT_EQ(gCalls[0].data, Data(kAlm));
    EXPECT_EQ(gCalls[1].data, Data(kEph));
}

TEST_F(AdmTest, StartAndCancelMoveTheWholeMask)
{
    const AgpsTime now = Gps(2400, 0);
    // The pending mask takes the bits as given, allowed or not, but the start time is stored just
    // for allowed types. SA-ephemeris thus counts as pending without a time.
    ASSERT_EQ(AdmStartUpdate(&adm_, kSa | kEph, &now), VL_OK);
    uint32_t pending = 0;
    ASSERT_EQ(AdmPendingUpdate(&adm_, 0xFFFFFFFF, &pending), VL_OK);
    EXPECT_EQ(pending, kSa | kEph);
    EXPECT_EQ(adm_.entries[13].pendingStartTime.week, 0);  // not allowed: no time
    EXPECT_EQ(AdmIsPendingUpdate(&adm_, kSa | kEph), 1);
    // All the bits asked for must be pending. SA-ephemeris is, the almanac is not, so the answer
    // is 0.
    EXPECT_EQ(AdmIsPendingUpdate(&adm_, kSa | kAlm), 0);
    ASSERT_EQ(AdmCancelUpdate(&adm_, kSa), VL_OK);
    ASSERT_EQ(AdmPendingUpdate(&adm_, 0xFFFFFFFF, &pending), VL_OK);
    EXPECT_EQ(pending, kEph);

    ASSERT_EQ(AdmStartRefresh(&adm_, kSa | kTlm, &now), VL_OK);
    uint32_t refreshing = 0;
    ASSERT_EQ(AdmPendingRefresh(&adm_, 0xFFFFFFFF, &refreshing), VL_OK);
    EXPECT_EQ(refreshing, kSa | kTlm);
    ASSERT_EQ(AdmCancelRefresh(&adm_, kSa | kTlm), VL_OK);
    ASSERT_EQ(AdmPendingRefresh(&adm_, 0xFFFFFFFF, &refreshing), VL_OK);
    EXPECT_EQ(refreshing, 0u);
}

TEST_F(AdmTest, MarksOfInitialUpdateSaveAndValidity)
{
    // The call answers -35, not a flag, when none of the types asked for has its mark. For several
    // types one mark is enough, unlike AdmIsPendingUpdate.
    EXPECT_EQ(AdmGetInitilizeUpdate(&adm_, kEph), -35);
    ASSERT_EQ(AdmSetInitilizeUpdate(&adm_, kEph | kAlm), VL_OK);
    EXPECT_EQ(AdmGetInitilizeUpdate(&adm_, kEph | kTlm), VL_OK);  // any bit done
    ASSERT_EQ(AdmResetInitilizeUpdate(&adm_, kEph), VL_OK);
    EXPECT_EQ(AdmGetInitilizeUpdate(&adm_, kEph), -35);
    uint32_t valid = 9;
    ASSERT_EQ(AdmValidState(&adm_, 0xFFFFFFFF, &valid), VL_OK);
    EXPECT_EQ(valid, 0u);  // never set
}

TEST_F(AdmTest, DestroyFreesOnlyTheBuffersTheManagerAllocated)
{
    // Lives on the stack and is gone by the time TearDown destroys the manager, so the manager has
    // to remember that this buffer is not its own.
    FakeData own{};
    ASSERT_EQ(AdmSetDataPtr(&adm_, kBits, &own), VL_OK);
    void* p = nullptr;
    ASSERT_EQ(AdmGetDataPtr(&adm_, kBits, &p), VL_OK);
    EXPECT_EQ(p, &own);
    EXPECT_EQ(AdmSetDataPtr(&adm_, kBits, nullptr), VL_ERR_ARGUMENT);
    // TearDown destroys: the caller's buffer must not be freed (the sanitizer
    // build reports a free of a stack address), and the replaced block must
    // not leak.
}

TEST_F(AdmTest, RegistrationChecksItsIndex)
{
    // Indexes run from 1 to 32, one for each bit of the type mask, so 0 and 33 lie just outside.
    EXPECT_EQ(VlAdmSet(&adm_, 0, "x", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlAdmSet(&adm_, 33, "x", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlAdmPeriodsSet(&adm_, 33, 1, 1, 1, 1), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlAdmCommSet(&adm_, 0, 1, 1), VL_ERR_ARGUMENT);
    const VlAdmEntry& e = adm_.entries[10];
    EXPECT_STREQ(e.name, "TLM");
    EXPECT_EQ(e.typeBit, kTlm);
    EXPECT_EQ(e.size, sizeof(FakeData));
    EXPECT_EQ(e.reserved, 0u);
    ASSERT_NE(e.data, nullptr);
    const FakeData zero{};
    EXPECT_EQ(memcmp(e.data, &zero, sizeof zero), 0);  // zero-filled
    EXPECT_EQ(adm_.entries[11].data, nullptr);         // size 0
    // Registering again replaces the entry (and its buffer) whole.
    ASSERT_EQ(VlAdmSet(&adm_, 11, "TLM2", 16, FakeGetTime, nullptr, nullptr, nullptr, nullptr, nullptr), VL_OK);
    EXPECT_EQ(adm_.entries[10].size, 16u);
    // Periods belong to the replaced entry and are not carried over; they and the ids have to be
    // set again after registering.
    EXPECT_EQ(adm_.entries[10].refreshPeriod, 0u);
    EXPECT_EQ(VlAgpsAdmGetMemSize(), sizeof(VlAdm));
    uint32_t allowed = 0;
    ASSERT_EQ(AdmGetDataTypesAllowed(&adm_, &allowed), VL_OK);
    // In binary this is 1110 0000 1111: bits 0 to 3 and 9 to 11. Bit 13, SA-ephemeris, is missing.
    EXPECT_EQ(allowed, 0xE0Fu);
}

// ---- Without a manager ----

TEST(Adm, NullManagerIsRefusedByEveryCall)
{
    const AgpsTime now = Gps(2400, 0);
    uint32_t out = 0;
    AgpsTime t{};
    void* p = nullptr;
    VlCommMessageBundle b{};
    // The other pointers these calls take are valid apart from the callbacks, which may be null,
    // so the refusal comes from the missing manager.
    const int32_t results[] = {
        AdmInit(nullptr),
        AdmDestroy(nullptr),
        AdmSetDataTypesAllowed(nullptr, 1),
        AdmGetDataTypesAllowed(nullptr, &out),
        AdmSetExpirationPeriod(nullptr, 1, 1),
        AdmGetUpdatePeriod(nullptr, 1, &out),
        AdmIsUpdateRequired(nullptr, 1, &now, &out, 1),
        AdmIsExpired(nullptr, 1, &now, &out, 1),
        AdmUpdateRequired(nullptr, 1, &now, &out),
        AdmStartUpdate(nullptr, 1, &now),
        AdmEndUpdate(nullptr, 1, &now, &out),
        AdmCancelUpdate(nullptr, 1),
        AdmForceUpdate(nullptr, 1, &now),
        AdmPendingUpdate(nullptr, 1, &out),
        AdmPendingExpiredState(nullptr, 1, &now, &out),
        AdmUpdateRequiredIn(nullptr, 1, &now, &out),
        AdmExpiresIn(nullptr, 1, &now, &out),
        AdmPendingExpiresIn(nullptr, 1, &now, &out),
        AdmRefreshRequiredIn(nullptr, 1, &now, &out),
        AdmExpiresAt(nullptr, 1, &t),
        AdmPrepareRequest(nullptr, 1, &b),
        AdmRefreshRequired(nullptr, 1, &now, &out),
        AdmRefreshData(nullptr, 1, &now),
        AdmForceRefresh(nullptr, 1, &now),
        AdmStartRefresh(nullptr, 1, &now),
        AdmEndRefresh(nullptr, 1, &now, &out),
        AdmCancelRefresh(nullptr, 1),
        AdmPendingRefresh(nullptr, 1, &out),
        AdmGetDataPtr(nullptr, 1, &p),
        AdmSetDataPtr(nullptr, 1, &out),
        AdmGetDataTime(nullptr, 1, &t),
        AdmClearData(nullptr, 1, 1),
        AdmSetInitilizeUpdate(nullptr, 1),
        AdmResetInitilizeUpdate(nullptr, 1),
        AdmGetInitilizeUpdate(nullptr, 1),
        AdmSaveRequest(nullptr, 1),
        AdmSaveEnd(nullptr, 1),
        AdmSaveRequired(nullptr, 1, &out),
        AdmValidState(nullptr, 1, &out),
        VlAdmSet(nullptr, 1, "x", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        VlAdmPeriodsSet(nullptr, 1, 1, 1, 1, 1),
        VlAdmCommSet(nullptr, 1, 1, 1),
    };
    for (size_t i = 0; i < sizeof results / sizeof results[0]; ++i) {
        EXPECT_EQ(results[i], VL_ERR_ARGUMENT) << "call " << i;
    }
    // Kept out of the table because it answers yes or no rather than a status, and a missing
    // manager means no.
    EXPECT_EQ(AdmIsPendingUpdate(nullptr, 1), 0);
}

// ---- With the engine's collections ----

TEST(Adm, AlmanacTypeThroughTheManager)
{
    VlAdm adm{};
    ASSERT_EQ(AdmInit(&adm), VL_OK);
    // Allocates the buffers and sets periods and ids in one step, with no refresh callback because
    // this test does not refresh. Allowing the types remains a separate step.
    ASSERT_EQ(VlAdmRegisterTypes(&adm, gVlAdmDefaultRegistrations, gVlAdmDefaultRegistrationCount, nullptr), VL_OK);
    ASSERT_EQ(AdmSetDataTypesAllowed(&adm, VL_ADM_DEFAULT_ALLOWED), VL_OK);

    VlAgpsAlmanacCollection builtIn{};
    memcpy(builtIn.records, VlAlmDefined, sizeof builtIn.records);
    const VlAidingPayload payload{.kind = 1, .pSource = &builtIn};
    const AgpsTime now = Gps(1818, 100000);
    uint8_t changed = 0;
    ASSERT_EQ(AdmSetData(&adm, kAlm, 0, &payload, &now, &changed), VL_OK);
    EXPECT_EQ(changed, 1);
    uint32_t out = 0;
    ASSERT_EQ(AdmEndUpdate(&adm, kAlm, &now, &out), VL_OK);

    AgpsTime t{};
    ASSERT_EQ(AdmGetDataTime(&adm, kAlm, &t), VL_OK);
    // The time of week is 144 units of 4096 seconds, or 589824. At week 1818, second 100000, the
    // almanac is 14976 + 100000 = 114976 seconds old, far below the update period of 1814400, so
    // the checks below turn on health and not on age.
    EXPECT_TRUE(SameTime(t, Gps(1817, 144 * 4096)));
    // PRN 8 came with health 25: required whatever its age.
    ASSERT_EQ(AdmIsUpdateRequired(&adm, kAlm, &now, &out, 0xFFFFFFFF), VL_OK);
    EXPECT_EQ(out, kAlm);
    // Bit 0 selects PRN 1, as PRN n has bit n - 1. Leaving PRN 8 out of the mask is enough to make
    // the update unnecessary.
    ASSERT_EQ(AdmIsUpdateRequired(&adm, kAlm, &now, &out, 1u << 0), VL_OK);
    EXPECT_EQ(out, 0u);
    // PRN 3 is unhealthy: expired.
    ASSERT_EQ(AdmIsExpired(&adm, kAlm, &now, &out, 1u << 2), VL_OK);
    EXPECT_EQ(out, kAlm);
    // The built-in almanac's entry reports nothing: its callbacks refuse the missing buffer.
    ASSERT_EQ(AdmIsUpdateRequired(&adm, kHca, &now, &out, 0xFFFFFFFF), VL_ERR_ARGUMENT);
    EXPECT_EQ(out, 0u);
    // Clearing through the manager drops the mark too.
    ASSERT_EQ(AdmClearData(&adm, kAlm, 1u << 7), VL_OK);
    void* p = nullptr;
    ASSERT_EQ(AdmGetDataPtr(&adm, kAlm, &p), VL_OK);
    EXPECT_EQ(static_cast<VlAgpsAlmanacCollection*>(p)->markMask, 0u);
    EXPECT_EQ(AdmDestroy(&adm), VL_OK);
}

TEST(Adm, EngineRegistrationsCarryTheirIdsPeriodsAndBuffers)
{
    VlAdm adm{};
    ASSERT_EQ(AdmInit(&adm), VL_OK);
    ASSERT_EQ(VlAdmRegisterTypes(&adm, gVlAdmDefaultRegistrations, gVlAdmDefaultRegistrationCount, FakeRefresh), VL_OK);
    // The expected values are written out instead of shared with the fixture's rows, so a change
    // in the engine's table fails here and not in the tests of the manager's logic.
    struct Expected {
        uint32_t index;
        const char* name;
        uint16_t refreshId, initialId;
        uint32_t expiration, update, pending, refresh;
        bool buffer;
    };
    const Expected rows[] = {
        {1, "Almanac", 0x8002, 0x8019, 31449600, 1814400, 300, 3600, true},
        {2, "Ephemeris", 0x8001, 0x8018, 14400, 7200, 300, 600, true},
        {3, "Ionosphere", 0x8006, 0x801A, 94348800, 7200, 300, 600, true},
        {10, "Bits", 0x800F, 0x801B, 604800, 604800, 300, 0, true},
        {11, "TLM", 0x8009, 0x801C, 14400, 900, 300, 300, true},
        {12, "HardCodedAlmanac", 0x801E, 0x801E, 31449600, 1814400, 300, 3600, false},
        {14, "SAEphemeris", 0x8010, 0x8010, 14400, 7200, 300, 600, true},
    };
    // Checked before the loop, because a type added to the engine's table would otherwise go
    // unnoticed: the loop visits just the rows listed above.
    ASSERT_EQ(gVlAdmDefaultRegistrationCount, sizeof rows / sizeof rows[0]);
    for (const Expected& r : rows) {
        const VlAdmEntry& e = adm.entries[r.index - 1];
        EXPECT_STREQ(e.name, r.name);
        EXPECT_EQ(e.refreshRequestId, r.refreshId) << r.name;
        EXPECT_EQ(e.initialRequestId, r.initialId) << r.name;
        EXPECT_EQ(e.expirationPeriod, r.expiration) << r.name;
        EXPECT_EQ(e.updatePeriod, r.update) << r.name;
        EXPECT_EQ(e.pendingPeriod, r.pending) << r.name;
        EXPECT_EQ(e.refreshPeriod, r.refresh) << r.name;
        EXPECT_EQ(e.data != nullptr, r.buffer) << r.name;
        // The callback given to VlAdmRegisterTypes is shared by the types and must end up in each
        // entry.
        EXPECT_EQ(e.Refresh, FakeRefresh) << r.name;
        EXPECT_NE(e.callbacks.IsExpired, nullptr) << r.name;
    }
    EXPECT_EQ(adm.entries[0].size, sizeof(VlAgpsAlmanacCollection));
    EXPECT_EQ(AdmDestroy(&adm), VL_OK);
}

// ---- Names ----

TEST(Adm, TypeNamesAndMessageTypesAreTheSharedTables)
{
    // Order matters, since the tables are compared by position. The last two names are not in bit
    // order: 8192 stands before 4096. Bit 2048, the hard-coded almanac, has no name, which is why
    // there are 13.
    const char* names[] = {"ALMANAC",  "EPHEMERIS",    "IONOSPHERE",       "LT-EPHEMERIS", "INITIAL-POSITION",
                           "IONO-MAP", "TIME",         "RESULTS",          "POSITION",     "BITS",
                           "TLM",      "SA-EPHEMERIS", "UTC-GPS-TIME-DIFF"};
    const VlLookupValue bits[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 8192, 4096};
    uint32_t count = 0;
    ASSERT_EQ(VlLookupCount(gVlGpsDataTypeLookup, &count), VL_OK);
    ASSERT_EQ(count, 13u);
    for (uint32_t i = 0; i < count; ++i) {
        EXPECT_STREQ(gVlGpsDataTypeLookup[i].name, names[i]);
        EXPECT_EQ(gVlGpsDataTypeLookup[i].value, bits[i]);
    }

    // Every message type 1 to 36 named exactly once; REQUEST ids add 0x8000.
    ASSERT_EQ(VlLookupCount(gMessageType, &count), VL_OK);
    ASSERT_EQ(count, 36u);
    for (VlLookupValue type = 1; type <= 36; ++type) {
        const char* name = nullptr;
        // With 36 rows and 36 different values all found, no value can appear twice, so this loop
        // also proves that there are no duplicates.
        EXPECT_EQ(VlLookupGetKey(gMessageType, type, &name), VL_OK) << type;
    }
    VlLookupValue v = 0;
    ASSERT_EQ(VlLookupGet(gMessageType, "HCA", nullptr, &v, nullptr), VL_OK);
    // HCA has type 30, or 0x1E; adding 0x8000 gives the request id that the HardCodedAlmanac entry
    // uses.
    EXPECT_EQ(VlMsgRequestId(static_cast<uint16_t>(v)), 0x801E);
    int32_t index = 0;
    ASSERT_EQ(VlLookupGet(gMessageType, "PROP-GET", nullptr, &v, &index), VL_OK);
    EXPECT_EQ(v, 19);
    EXPECT_EQ(index, 17);  // right column follows the left one
    // The top bit gives the class and the rest the type: 0x8013 is a request of type 0x13 = 19,
    // while 20 without that bit is data.
    EXPECT_EQ(VlMsgType(0x8013), 19);
    EXPECT_EQ(VlMsgClass(0x8013), VL_MSG_CLASS_REQUEST);
    EXPECT_EQ(VlMsgClass(20), VL_MSG_CLASS_DATA);
    ASSERT_EQ(VlLookupGet(gMessageClass, "REQUEST", nullptr, &v, nullptr), VL_OK);
    EXPECT_EQ(v, 1);
}

}  // namespace
