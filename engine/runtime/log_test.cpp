/*
 * Checks which lines the logger lets through, how it formats them, and how it keeps thread names
 * and last function names. The tests share one global control record, so each starts with
 * VlLogInit and ends with a stop and a new init. Most call Open, which installs a capture reporter
 * and opens the level and filter, then log something and compare the captured text. Tests of the
 * single gates close them again one at a time. Compact records take a separate path to a reporter
 * of their own.
 */
#include "engine/runtime/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/status.h"
#include "engine/runtime/thread.h"
#include "engine/testing/log_capture.h"

namespace {

// Text against a pattern where '#' stands for any digit and '*' for any run
// of blanks and digits.
bool Matches(const std::string& text, const std::string& pattern)
{
    // '*' takes as many blanks and digits as it can, possibly none, and never gives one back. A
    // pattern must therefore follow it with some other character, as in "[*]", which matches "[]"
    // as well as "[  42]".
    size_t t = 0;
    for (size_t p = 0; p < pattern.size(); p++) {
        if (pattern[p] == '*') {
            while (t < text.size() && (text[t] == ' ' || std::isdigit(static_cast<unsigned char>(text[t])))) t++;
            continue;
        }
        if (t >= text.size()) return false;
        // isdigit is undefined for negative values, which a plain char can have, hence the cast.
        if (pattern[p] == '#' ? !std::isdigit(static_cast<unsigned char>(text[t])) : text[t] != pattern[p]) {
            return false;
        }
        t++;
    }
    // Text left over behind the pattern is a mismatch, so a doubled line end would be noticed.
    return t == text.size();
}

uint32_t MyId()
{
    uint32_t id = 0;
    VlThreadGetRunningId(&id);
    return id;
}

class Log : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(VlLogInit(), VL_OK); }
    // The capture leaves the logger before the stop. The closing init puts the global state back
    // for whatever test runs next.
    void TearDown() override
    {
        capture_.reset();
        VlLogStop();
        VlLogInit();
    }
    // A capture reporter with everything let through.
    VlTestLogCapture& Open(uint32_t flags)
    {
        capture_ = std::make_unique<VlTestLogCapture>();
        // An EXPECT, because the ASSERT macros return without a value and can't be used in a
        // function that returns one.
        EXPECT_TRUE(capture_->Installed());
        VlLogLevelSet(VLLOG_DEBUG5);
        VlLogModuleFilterSet(0xFFFFFFFFu);
        VlLogFlagsSet(flags);
        return *capture_;
    }
    std::unique_ptr<VlTestLogCapture> capture_;
};

// A line has to pass three gates: logging switched on, the level and the subsystem filter. The
// test opens them one after the other, and only the line printed with all three open arrives.
TEST_F(Log, StartsSilentUntilAReporterLevelAndFilterAreSet)
{
    VlLogControl* log = VlLogControlPtr();
    EXPECT_EQ(log->maxLevel, 0);
    EXPECT_EQ(log->moduleFilter, 0u);
    EXPECT_EQ(log->flags, VLLOG_FLAGS_DEFAULT);
    EXPECT_EQ(log->loggingOn, 0);
    EXPECT_EQ(log->buildFlags, VLLOG_BUILD_HEX_DBG5);

    capture_ = std::make_unique<VlTestLogCapture>();
    // Set to 0 by hand so that the first line meets a closed switch even with a reporter
    // installed.
    log->loggingOn = 0;
    VL_LOG(VLLOG_FATAL, VLLOG_SUBSYS_FM, "off");
    log->loggingOn = 1;
    VL_LOG(VLLOG_FATAL, VLLOG_SUBSYS_FM, "level 0");
    VlLogLevelSet(VLLOG_INFO);
    VL_LOG(VLLOG_FATAL, VLLOG_SUBSYS_FM, "filter 0");
    EXPECT_TRUE(capture_->Lines().empty());
    VlLogModuleEnable(VLLOG_SUBSYS_FM);
    VL_LOG(VLLOG_FATAL, VLLOG_SUBSYS_FM, "now");
    EXPECT_EQ(capture_->Lines().size(), 1u);
}

TEST_F(Log, DropsLinesAboveTheLevelOrOfFilteredSubsystems)
{
    VlTestLogCapture& cap = Open(0);
    VlLogLevelSet(VLLOG_WARNING);
    VlLogModuleFilterSet(1u << VLLOG_SUBSYS_NAV);
    struct Case {
        uint8_t level;
        uint32_t subsystem;
        bool shown;
    };
    // A lower number is more severe, so WARNING also lets FATAL through. The filter has 32 bits, 0
    // to 31, so subsystem 32 has none and is refused even at FATAL.
    const Case cases[] = {
        {VLLOG_FATAL, VLLOG_SUBSYS_NAV, true},
        {VLLOG_WARNING, VLLOG_SUBSYS_NAV, true},
        {VLLOG_INFO, VLLOG_SUBSYS_NAV, false},
        {VLLOG_FATAL, VLLOG_SUBSYS_HW, false},
        {VLLOG_FATAL, 32, false},
        {10, VLLOG_SUBSYS_NAV, false},
    };
    for (const Case& c : cases) {
        cap.Clear();
        vllog_with_arguments(c.level, c.subsystem, "F", "x");
        EXPECT_EQ(cap.Lines().size(), c.shown ? 1u : 0u) << int(c.level) << " " << c.subsystem;
    }
    // Level 10 lets every line through, DBG5 included.
    VlLogLevelSet(VLLOG_MAX_LEVEL);
    cap.Clear();
    vllog_with_arguments(VLLOG_DEBUG4, VLLOG_SUBSYS_NAV, "F", "x");
    EXPECT_EQ(cap.Lines().size(), 1u);
}

// The level and the filter are fully open here, so only the flag can hold the line back.
TEST_F(Log, SuspendedFlagStopsEveryLine)
{
    VlTestLogCapture& cap = Open(VLLOG_FLAG_SUSPENDED);
    VL_LOG(VLLOG_FATAL, VLLOG_SUBSYS_FM, "x");
    EXPECT_TRUE(cap.Lines().empty());
}

TEST_F(Log, DefaultLineShowsDateTimeSubsystemLevelFunctionAndThreadName)
{
    VlTestLogCapture& cap = Open(VLLOG_FLAGS_DEFAULT);
    // The name appears in braces behind the function. It is removed right after the line, since
    // the slots for names are few.
    ASSERT_EQ(VlLogThreadNameSet(MyId(), "T"), VL_OK);
    vllog_with_arguments(VLLOG_INFO, VLLOG_SUBSYS_FM, "F", "hello %d", 42);
    VlLogThreadNameRemove(MyId());
    const std::vector<std::string> lines = cap.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Matches(lines[0], "####/##/## ##:##:## FM      INFO F{T}: hello 42\r\n")) << lines[0];
    // The logger passes its flags on to the reporter with the line. The file reporter learns in
    // this way that flushing is suspended.
    EXPECT_EQ(cap.LastFlags(), VLLOG_FLAGS_DEFAULT);
}

TEST_F(Log, OptionalColumnsFollowTheirFlags)
{
    VlTestLogCapture& cap =
        Open(VLLOG_FLAG_COUNTER | VLLOG_FLAG_MARKER | VLLOG_FLAG_SUBSYSTEM | VLLOG_FLAG_LEVEL | VLLOG_FLAG_THREAD_ID);
    // A subsystem number without a name is shown as "SUB" and the number, while DEBUG2 is shown as
    // "DEBUG".
    vllog_with_arguments(VLLOG_ERROR, 20, "F", "m");
    vllog_with_arguments(VLLOG_WARNING, VLLOG_SUBSYS_DEBUG2, "F", "n");
    const std::vector<std::string> lines = cap.Lines();
    ASSERT_EQ(lines.size(), 2u);
    char id[16];
    std::snprintf(id, sizeof id, "{%08X}", MyId());
    // The counter is ten characters wide and counts from 1 after the init. With the thread id
    // column on, the braces hold eight hex digits in place of a name, and without the function
    // flag no function name appears.
    EXPECT_TRUE(Matches(lines[0], std::string("[         1][*] SUB20   ERR  ") + id + ": m\r\n")) << lines[0];
    EXPECT_EQ(lines[1].substr(0, 12), "[         2]");
    EXPECT_NE(lines[1].find("DEBUG   WRN  {"), std::string::npos) << lines[1];
}

TEST_F(Log, TrailingBlanksAndLineEndsAreTrimmedBeforeOneCrLf)
{
    VlTestLogCapture& cap = Open(0);
    VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "message  \r\n \r\n");
    ASSERT_EQ(cap.Lines().size(), 1u);
    EXPECT_EQ(cap.Lines()[0], "message\r\n");
    cap.Clear();
    // Emptiness is judged before the trimming: an empty message is dropped, while " \r\n" passes
    // that check, is trimmed to nothing and comes out as a bare line end.
    VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "%s", "");
    VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, " \r\n");
    ASSERT_EQ(cap.Lines().size(), 1u);  // an empty message gives no line; blanks give an empty one
    EXPECT_EQ(cap.Lines()[0], "\r\n");
}

TEST_F(Log, LongLinesAreCutAndLoseTheirCrLf)
{
    VlTestLogCapture& cap = Open(0);
    // With flags 0 the line is the message alone. 400 characters are cut to 255, which leaves no
    // room for the line end; 252 and the 2 of the line end make 254 and fit.
    const std::string text(400, 'x');
    VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "%s", text.c_str());
    ASSERT_EQ(cap.Lines().size(), 1u);
    EXPECT_EQ(cap.Lines()[0], std::string(255, 'x'));
    cap.Clear();
    VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "%s", std::string(252, 'y').c_str());
    EXPECT_EQ(cap.Lines()[0], std::string(252, 'y') + "\r\n");
}

TEST_F(Log, DebugFiveLinesAreHexEncodedLowNibbleFirst)
{
    VlTestLogCapture& cap = Open(VLLOG_FLAG_LEVEL | VLLOG_FLAG_FUNCTION);
    // Only the part behind the level column is encoded, after an "@@" mark. Each byte gives two
    // digits with the low one first: 46 becomes 64 and 3A becomes A3.
    vllog_with_arguments(VLLOG_DEBUG5, VLLOG_SUBSYS_FM, "F", "A");
    ASSERT_EQ(cap.Lines().size(), 1u);
    // "F: A" = 46 3A 20 41.
    EXPECT_EQ(cap.Lines()[0], "DBG5 @@64A30214\r\n");
    // Too long to encode: left as it is.
    cap.Clear();
    // "F: " and 200 characters are 203 bytes and would need 406 digits, more than a line can hold.
    vllog_with_arguments(VLLOG_DEBUG5, VLLOG_SUBSYS_FM, "F", "%s", std::string(200, 'z').c_str());
    EXPECT_EQ(cap.Lines()[0].substr(0, 9), "DBG5 F: z");
    // Without the build flag nothing is encoded.
    VlLogControlPtr()->buildFlags = 0;
    cap.Clear();
    vllog_with_arguments(VLLOG_DEBUG5, VLLOG_SUBSYS_FM, "F", "A");
    EXPECT_EQ(cap.Lines()[0], "DBG5 F: A\r\n");
}

TEST_F(Log, SettingsAreCheckedAndStored)
{
    EXPECT_EQ(VlLogLevelSet(11), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlLogLevelSet(10), VL_OK);
    uint8_t level = 0;
    EXPECT_EQ(VlLogLevelGet(&level), VL_OK);
    EXPECT_EQ(level, 10);
    VlLogLevelSet(VLLOG_ERROR);
    EXPECT_STREQ(VlLogGetLogLevelText(), "ERR ");
    EXPECT_EQ(VlLogModuleEnable(32), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlLogModuleDisable(32), VL_ERR_ARGUMENT);
    // A number out of range simply reads as disabled here, whereas enabling or disabling it is an
    // error.
    EXPECT_EQ(VlLogModuleIsEnabled(40), 0);
    EXPECT_EQ(VlLogModuleEnable(31), VL_OK);
    EXPECT_EQ(VlLogModuleIsEnabled(31), 1);
    uint32_t filter = 0;
    VlLogModuleFilterGet(&filter);
    // Subsystem 31 is the highest bit of the filter.
    EXPECT_EQ(filter, 0x80000000u);
    EXPECT_EQ(VlLogModuleDisable(31), VL_OK);
    EXPECT_EQ(VlLogModuleIsEnabled(31), 0);
    VlLogFlushSuspend();
    uint32_t flags = 0;
    VlLogFlagsGet(&flags);
    // Suspending the flush adds one flag and resuming takes it away again; the other flags stay as
    // they were.
    EXPECT_EQ(flags, VLLOG_FLAGS_DEFAULT | VLLOG_FLAG_FLUSH_SUSPENDED);
    VlLogFlushResume();
    VlLogFlagsGet(&flags);
    EXPECT_EQ(flags, VLLOG_FLAGS_DEFAULT);
    EXPECT_EQ(VlLogSuspend(), VL_OK);
    EXPECT_EQ(VlLogResume(), VL_OK);
}

TEST_F(Log, ReporterStatusIsFoundByName)
{
    VlTestLogCapture& cap = Open(0);
    (void)cap;
    // Preset to a value that is neither on nor off, so the 1 must have been written by the call.
    uint8_t on = 9;
    EXPECT_EQ(VlLogReporterStatusGet("TEST", &on), VL_OK);
    EXPECT_EQ(on, 1);
    // A disabled reporter is still found, so the call succeeds and the answer is 0.
    EXPECT_EQ(VlLogReporterStatusGet("TCP", &on), VL_OK);
    EXPECT_EQ(on, 0);
    EXPECT_EQ(VlLogReporterStatusGet(nullptr, &on), VL_ERR_ARGUMENT);
}

TEST_F(Log, StopCallsEveryReporterAndForgetsIt)
{
    VlTestLogCapture& cap = Open(0);
    EXPECT_EQ(VlLogStop(), VL_OK);
    EXPECT_FALSE(cap.Installed());
    // Every slot must be null after the stop, or a later line would be sent to a reporter that is
    // gone.
    for (VlLogReporter* r : VlLogControlPtr()->reporters) EXPECT_EQ(r, nullptr);
    EXPECT_EQ(VlLogControlPtr()->loggingOn, 0);
}

TEST_F(Log, ThreadNamesTakeTwentySlots)
{
    // Needs all 20 slots free at the start. Ids 1000 to 1019 take them, so id 2000 finds none
    // until 1007 gives its slot back.
    for (uint32_t i = 0; i < VLLOG_THREAD_SLOTS; i++) {
        ASSERT_EQ(VlLogThreadNameSet(1000 + i, ("N" + std::to_string(i)).c_str()), VL_OK) << i;
    }
    EXPECT_EQ(VlLogThreadNameSet(2000, "LATE"), VL_ERR_NOT_FOUND);
    const char* name = nullptr;
    ASSERT_EQ(VlLogThreadNameGet(1007, &name), VL_OK);
    EXPECT_STREQ(name, "N7");
    EXPECT_EQ(VlLogThreadNameRemove(1007), VL_OK);
    EXPECT_EQ(VlLogThreadNameRemove(1007), VL_ERR_NOT_FOUND);
    EXPECT_EQ(VlLogThreadNameSet(2000, "LATE"), VL_OK);
    ASSERT_EQ(VlLogThreadNameGet(2000, &name), VL_OK);
    EXPECT_STREQ(name, "LATE");
    EXPECT_EQ(VlLogThreadNameSet(3000, nullptr), VL_ERR_NULL_HANDLE);
    // A thread without a slot shows the application name.
    ASSERT_EQ(VlLogThreadNameGet(1007, &name), VL_OK);
    EXPECT_NE(name, nullptr);
    EXPECT_GT(std::strlen(name), 0u);
    EXPECT_STRNE(name, "N7");
    // Names are cut to 31 characters.
    VlLogThreadNameRemove(2000);
    ASSERT_EQ(VlLogThreadNameSet(2001, std::string(40, 'L').c_str()), VL_OK);
    ASSERT_EQ(VlLogThreadNameGet(2001, &name), VL_OK);
    EXPECT_EQ(std::string(name), std::string(31, 'L'));
}

TEST_F(Log, ThreadsStartingTogetherNeverShareASlot)
{
    constexpr uint32_t kThreads = VLLOG_THREAD_SLOTS;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (uint32_t i = 0; i < kThreads; i++) {
        threads.emplace_back([i, &go, &failures] {
            // The threads spin until all have been created, so that they ask for a slot as nearly
            // at once as possible.
            while (!go.load()) {}
            if (VlLogThreadNameSet(5000 + i, ("W" + std::to_string(i)).c_str()) != VL_OK) failures++;
        });
    }
    go.store(true);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // There are as many threads as slots. Had two threads taken the same slot, one name would have
    // overwritten the other and its lookup would fail here.
    for (uint32_t i = 0; i < kThreads; i++) {
        const char* name = nullptr;
        ASSERT_EQ(VlLogThreadNameGet(5000 + i, &name), VL_OK);
        EXPECT_EQ(std::string(name), "W" + std::to_string(i));
    }
}

void LogFromWorker()
{
    vllog_with_arguments(VLLOG_INFO, VLLOG_SUBSYS_FM, "WorkerStep", "w");
}

// The first query for a last function name freezes the records, so that logging done while a crash
// is reported doesn't overwrite what led to it.
TEST_F(Log, LastFunctionFreezesOnTheFirstCrashReport)
{
    Open(0);
    VlLogLevelSet(VLLOG_NONE);  // recorded even when the line is dropped by level
    std::atomic<uint32_t> workerId{0};
    std::thread worker([&] {
        workerId = MyId();
        VlLogThreadNameSet(workerId, "WORK");
        LogFromWorker();
    });
    worker.join();
    ASSERT_EQ(VlLogThreadNameSet(MyId(), "MAIN"), VL_OK);
    vllog_with_arguments(VLLOG_INFO, VLLOG_SUBSYS_FM, "MainStep", "m");

    // This is the query that freezes. The next line logs "AfterCrash" on the main thread, yet the
    // main thread's entry stays at "MainStep".
    EXPECT_STREQ(VlLogGetLastFuncNameById(workerId), "WorkerStep");
    vllog_with_arguments(VLLOG_INFO, VLLOG_SUBSYS_FM, "AfterCrash", "m");
    // Frozen on the worker, whoever asks.
    EXPECT_STREQ(VlLogGetLastFuncName(), "WorkerStep");
    EXPECT_STREQ(VlLogGetLastFuncNameById(MyId()), "MainStep");
    // An id without a slot gives null, so a caller has to check before it prints the name.
    EXPECT_EQ(VlLogGetLastFuncNameById(424242), nullptr);
    VlLogThreadNameRemove(MyId());
    VlLogThreadNameRemove(workerId);
    EXPECT_EQ(VlLogDebugLastFuncName(), VL_OK);
}

TEST_F(Log, TimeLinesShowPeriodsAndGpsTimes)
{
    VlTestLogCapture& cap = Open(0);
    // 90061 seconds are 86400 + 3661, and divided by 86400 that is 1.04 days. The shorter period
    // below is shown in seconds: 5 and 250000000 ns make 5.25.
    const AgpsTime period = {.week = 0, .seconds = 90061, .nanoseconds = 0};
    vllog_time(VLLOG_INFO, VLLOG_SUBSYS_FM, "F", "age", 1, &period);
    const AgpsTime secs = {.week = 0, .seconds = 5, .nanoseconds = 250000000};
    vllog_time(VLLOG_INFO, VLLOG_SUBSYS_FM, "F", "age", 1, &secs);
    // 4 x 86400 + 3723 = 349323 seconds into the week. GPS weeks begin on Sunday, so day 4 is
    // Thursday, and 3723 seconds are 1:02:03. The clock time cuts the fraction to .456, while the
    // seconds in brackets are rounded to .457.
    const AgpsTime t = {.week = 1512, .seconds = 4 * 86400 + 3723, .nanoseconds = 456789000};
    vllog_time(VLLOG_INFO, VLLOG_SUBSYS_FM, "F", "at", 2, &t);
    // Kind 3 is neither a period (1) nor a GPS time (2) and gives no line, which is why three
    // lines are expected from four calls.
    vllog_time(VLLOG_INFO, VLLOG_SUBSYS_FM, "F", "none", 3, &t);
    const std::vector<std::string> lines = cap.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "age 90061 sec (1.04days)\r\n");
    EXPECT_EQ(lines[1], "age 5 sec (5.25seconds)\r\n");
    EXPECT_EQ(lines[2], "at Thu  1:02:03.456 GMT (349323.457) (1512:349323.456789000)\r\n");
}

// base must stay the first member, because XPrint turns the reporter pointer back into an
// XCapture.
struct XCapture {
    VlXLogReporter base;
    std::vector<std::string> messages;
    std::string threadName;
};

// Copies the texts, since the pointers need not stay valid after the call. The thread name may be
// null and is then kept as an empty string.
int32_t XPrint(VlXLogReporter* r, const char* message, const AgpsTime* pTime, uint32_t, const char* threadName,
               uint32_t)
{
    auto* x = reinterpret_cast<XCapture*>(r);
    x->messages.emplace_back(message);
    x->threadName = threadName != nullptr ? threadName : "";
    EXPECT_NE(pTime, nullptr);
    return VL_OK;
}

TEST_F(Log, CompactRecordsGoToTheCompactReporterWhenOn)
{
    XCapture x{};
    x.base.print = XPrint;
    x.base.flags = VLLOG_REPORTER_ENABLED;
    VlLogControl* log = VlLogControlPtr();
    // the factory's own compact reporter stands aside and is stopped at the end
    VlXLogReporter* const factoryReporter = log->xlogReporter;
    log->xlogReporter = &x.base;
    VlLogLevelSet(VLLOG_INFO);
    VlLogModuleFilterSet(1u << VLLOG_SUBSYS_NAV);
    // The level and the filter would let this one through; it is dropped only because xlogOn is
    // still 0.
    VL_XLOG(VLLOG_INFO, VLLOG_SUBSYS_NAV, "off %d", 1);
    log->xlogOn = 1;
    VL_XLOG(VLLOG_INFO, VLLOG_SUBSYS_NAV, "on %d", 2);
    VL_XLOG(VLLOG_DEBUG1, VLLOG_SUBSYS_NAV, "too detailed");
    VL_XLOG(VLLOG_INFO, VLLOG_SUBSYS_HW, "filtered");
    ASSERT_EQ(VlLogThreadNameSet(MyId(), "XT"), VL_OK);
    VL_XLOG(VLLOG_INFO, VLLOG_SUBSYS_NAV, "named");
    VlLogThreadNameRemove(MyId());
    // The local reporter must be out of the logger before the test ends: its memory goes away with
    // the test, and its stop pointer was never set, so the stop in TearDown couldn't call it.
    log->xlogReporter = factoryReporter;
    log->xlogOn = 0;
    ASSERT_EQ(x.messages.size(), 2u);
    // A compact message arrives formatted but without the line end that normal lines get.
    EXPECT_EQ(x.messages[0], "on 2");
    EXPECT_EQ(x.threadName, "XT");
}

}  // namespace
