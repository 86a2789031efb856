#include "engine/runtime/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/files.h"
#include "engine/runtime/log.h"
#include "engine/runtime/os/os_root.h"
#include "engine/runtime/os/os_timing.h"
#include "engine/testing/device_root.h"
#include "engine/testing/fault_injection.h"
#include "engine/testing/held_clock.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

constexpr uint32_t kWaitUs = 10000000;  // test guard for waits that should end at once

// What a test thread does, handed over as the user argument.
struct Script {
    VlEventHandle started = nullptr;   // signalled as the entry begins
    VlEventHandle release = nullptr;   // the entry waits for it (when set)
    VlEventHandle finished = nullptr;  // signalled just before the entry returns
    VlEventHandle looped = nullptr;    // signalled on each pass of the wait loop
    bool obeyShutdown = true;          // loop on the wake event until shutdown
    bool exitThread = false;           // leave through pthread_exit
    std::atomic<uint32_t> tid{0};
    std::atomic<uint32_t> runningIdSeen{0};
    std::atomic<int32_t> loops{0};
    std::string nameSeen;
};

int32_t ScriptEntry(VlThreadRecord* pThread)
{
    auto* s = static_cast<Script*>(pThread->userArg);
    s->tid = VlOsThreadGetTid();
    uint32_t id = 0;
    VlThreadGetRunningId(&id);
    s->runningIdSeen = id;
    s->nameSeen = pThread->name;
    if (s->started != nullptr) VlEventSignal(s->started);
    if (s->release != nullptr) VlEventWait(s->release, VL_EVENT_WAIT_FOREVER);
    if (s->obeyShutdown) {
        uint8_t stop = 0;
        for (;;) {
            VlThreadIsShutdownCalled(pThread, &stop);
            if (stop != 0) break;
            s->loops += 1;
            if (s->looped != nullptr) VlEventSignal(s->looped);
            VlThreadEventWait(pThread, VL_EVENT_WAIT_FOREVER);
        }
    }
    // Still touches its record after the release: freed memory would show here.
    uint8_t stop = 0;
    VlThreadIsShutdownCalled(pThread, &stop);
    const bool exitThread = s->exitThread;  // the script may be gone once finished is seen
    if (s->finished != nullptr) VlEventSignal(s->finished);
    if (exitThread) pthread_exit(nullptr);
    return 0;
}

// Waits (bounded) until the kernel no longer lists the task.
bool TaskGone(uint32_t tid)
{
    const std::string path = "/proc/self/task/" + std::to_string(tid);
    for (int i = 0; i < 10000; ++i) {
        if (access(path.c_str(), F_OK) != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

class Thread : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (VlEventHandle* e : {&startedOwned, &releaseOwned, &finishedOwned}) {
            ASSERT_EQ(VlEventCreate(e, nullptr), VL_OK);
        }
        script.started = startedOwned;
        script.release = releaseOwned;
        script.finished = finishedOwned;
    }
    void TearDown() override
    {
        if (handle != nullptr) {
            VlEventSignal(releaseOwned);
            EXPECT_EQ(VlThreadDestroy(&handle), VL_OK);
        }
        VlEventDestroy(&startedOwned);
        VlEventDestroy(&releaseOwned);
        VlEventDestroy(&finishedOwned);
        VlOsWaitResetDefaults();
    }
    int32_t Start(const char* name) { return VlThreadStart(&handle, name, ScriptEntry, 16384, &script, 7, 4, 8); }
    // Hands the thread an end event of our own (the record owns it from then
    // on) so that a test can wait for the ended mark, then lets it go on.
    void AwaitEnd()
    {
        VlEventHandle end = nullptr;
        ASSERT_EQ(VlEventCreate(&end, nullptr), VL_OK);
        handle->endEvent.store(end);
        VlEventSignal(releaseOwned);
        ASSERT_EQ(VlEventWait(end, kWaitUs), VL_OK);
    }
    Script script;
    VlEventHandle startedOwned = nullptr;
    VlEventHandle releaseOwned = nullptr;
    VlEventHandle finishedOwned = nullptr;
    VlThreadRecord* handle = nullptr;
};

TEST_F(Thread, NameLimits)
{
    VlThreadRecord* h = nullptr;
    const std::string longest(31, 'N');
    EXPECT_EQ(VlThreadCreate(&h, std::string(32, 'N').c_str(), ScriptEntry, 0, &script, 0, 4, 8), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlThreadCreate(&h, "", ScriptEntry, 0, &script, 0, 4, 8), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlThreadCreate(&h, nullptr, ScriptEntry, 0, &script, 0, 4, 8), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlThreadCreate(nullptr, "X", ScriptEntry, 0, &script, 0, 4, 8), VL_ERR_ARGUMENT);
    EXPECT_EQ(h, nullptr);
    script.release = nullptr;
    ASSERT_EQ(Start(longest.c_str()), VL_OK);
    ASSERT_EQ(VlEventWait(script.started, kWaitUs), VL_OK);
    EXPECT_EQ(script.nameSeen, longest);
    EXPECT_STREQ(handle->name, longest.c_str());
}

// top -H, ps -L and debuggers show a thread by the kernel's name of it,
// which keeps 15 characters.
TEST(ThreadNames, TheSystemShowsEachThreadByItsEngineName)
{
    struct Case {
        std::string name;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"_FM_", "_FM_"},
        {"OTPT", "OTPT"},
        {std::string(15, 'L'), std::string(15, 'L')},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", "ABCDEFGHIJKLMNO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        VlEventHandle started = nullptr;
        ASSERT_EQ(VlEventCreate(&started, nullptr), VL_OK);
        script.started = started;
        VlThreadRecord* h = nullptr;
        ASSERT_EQ(VlThreadStart(&h, c.name.c_str(), ScriptEntry, 16384, &script, 0, 4, 8), VL_OK);
        ASSERT_EQ(VlEventWait(started, kWaitUs), VL_OK);
        std::ifstream comm("/proc/self/task/" + std::to_string(script.tid.load()) + "/comm");
        std::string shown;
        std::getline(comm, shown);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(VlThreadDestroy(&h), VL_OK);
        VlEventDestroy(&started);
    }
}

TEST_F(Thread, RecordHoldsWhatCreationGaveAndTheKernelId)
{
    script.release = nullptr;
    ASSERT_EQ(Start("_FM_"), VL_OK);
    ASSERT_EQ(VlEventWait(script.started, kWaitUs), VL_OK);
    EXPECT_EQ(handle->userArg, &script);
    EXPECT_EQ(handle->callerValue, 7u);
    EXPECT_EQ(handle->priorityLevel.load(), 4u);
    EXPECT_EQ(handle->maxBasePriorityLevel.load(), 8u);
    EXPECT_EQ(handle->runningId.load(), script.tid.load());
    EXPECT_EQ(script.runningIdSeen.load(), script.tid.load());
    EXPECT_EQ(handle->osTaskNumber.load(), static_cast<int32_t>(script.tid.load()));
    EXPECT_NE(script.tid.load(), VlOsThreadGetTid());
    EXPECT_NE(handle->flags.load() & VL_THREAD_FLAG_RUNNING, 0u);
    EXPECT_EQ(VlThreadIsRunning(handle), 1);
    VlThreadTimes times{};
    EXPECT_EQ(VlGetThreadTimes(handle, &times), VL_OK);
    VlThreadRecord* dead = handle;
    EXPECT_EQ(VlThreadAnyRunning(&dead), 1);
    EXPECT_EQ(dead, nullptr);
}

TEST_F(Thread, WakeEventLetsTheThreadLoopAndShutdownEndsIt)
{
    script.release = nullptr;
    ASSERT_EQ(VlEventCreate(&script.looped, nullptr), VL_OK);
    ASSERT_EQ(Start("MANT"), VL_OK);
    ASSERT_EQ(VlEventWait(script.looped, kWaitUs), VL_OK);
    ASSERT_EQ(VlThreadEventSignal(handle), VL_OK);
    ASSERT_EQ(VlEventWait(script.looped, kWaitUs), VL_OK);
    EXPECT_EQ(script.loops.load(), 2);
    {
        // Held still, the clock never runs out the stop wait: only the
        // thread's own end lets the destroy return.
        const VlTestHeldClock clock;
        EXPECT_EQ(VlThreadDestroy(&handle), VL_OK);
    }
    EXPECT_EQ(handle, nullptr);
    VlEventDestroy(&script.looped);
}

TEST_F(Thread, EndedThreadIsSeenAsEndedAndReported)
{
    char root[] = "/tmp/threadrootXXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    ASSERT_EQ(VlOsRootSet(root), VL_OK);
    char base[VLFILE_PATH_SIZE];
    ASSERT_EQ(VlFileBasePath(base, sizeof base), VL_OK);
    ASSERT_EQ(system(("mkdir -p '" + std::string(root) + base + "'").c_str()), 0);

    script.obeyShutdown = false;
    ASSERT_EQ(Start("DPMS"), VL_OK);
    AwaitEnd();
    EXPECT_NE(handle->flags.load() & VL_THREAD_FLAG_ENDED, 0u);
    EXPECT_EQ(VlThreadIsRunning(handle), 0);
    VlThreadRecord* dead = nullptr;
    EXPECT_EQ(VlThreadAnyRunning(&dead), 0);
    EXPECT_EQ(dead, handle);

    std::ifstream in(std::string(root) + base + "Exception.txt", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find(" Thread [DPMS] got exception (LastFunc ["), std::string::npos) << text.str();
    EXPECT_EQ(text.str().substr(text.str().size() - 2), "\r\n");

    {
        const VlTestHeldClock clock;  // the stop wait could never run out
        EXPECT_EQ(VlThreadDestroy(&handle), VL_OK);  // ended by itself: no stop wait
    }
    VlOsRootSet(nullptr);
    ASSERT_EQ(system(("rm -rf '" + std::string(root) + "'").c_str()), 0);
}

// The fatal-signal handler ends the faulting thread with pthread_exit; the
// thread must still be marked ended.
TEST_F(Thread, ThreadLeavingThroughPthreadExitIsMarkedEnded)
{
    script.obeyShutdown = false;
    script.exitThread = true;
    ASSERT_EQ(Start("WDOG"), VL_OK);
    AwaitEnd();
    EXPECT_NE(handle->flags.load() & VL_THREAD_FLAG_ENDED, 0u);
    EXPECT_EQ(VlThreadDestroy(&handle), VL_OK);
}

// A thread that ignores the stop request is left running; its record stays
// valid for it (it still reads it after the destroy) and it frees it itself.
TEST_F(Thread, ThreadThatDoesNotStopKeepsItsRecord)
{
    ASSERT_EQ(VlOsWaitSet(VL_OS_WAIT_THREAD_STOP_US, 50000), VL_OK);
    script.obeyShutdown = false;
    ASSERT_EQ(Start("OTPT"), VL_OK);
    ASSERT_EQ(VlEventWait(script.started, kWaitUs), VL_OK);
    {
        // The stop wait runs on the engine's clock, held still: the destroy
        // gives up only once the test has moved the clock past it.
        const VlTestHeldClock clock;
        std::atomic<int32_t> destroyed{1};
        std::thread destroyer([&] { destroyed = VlThreadDestroy(&handle); });
        // Twice the stop wait of the machine's time: the engine's has not moved.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(destroyed.load(), 1) << "gave up before the stop wait";
        // The destroy takes its deadline at some moment: move the clock on
        // until it has seen one move past it.
        const auto start = Clock::now();
        while (destroyed.load() == 1 && MsSince(start) < 20000) {
            VlTestHeldClock::AdvanceUs(50000);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        destroyer.join();
        EXPECT_EQ(destroyed.load(), VL_ERR_TIMEOUT);
    }
    EXPECT_EQ(handle, nullptr);
    VlThreadRecord* dead = nullptr;
    EXPECT_EQ(VlThreadAnyRunning(&dead), 1);  // no longer in the table
    VlEventSignal(releaseOwned);
    ASSERT_EQ(VlEventWait(script.finished, kWaitUs), VL_OK);
    EXPECT_TRUE(TaskGone(script.tid));
}

// The hand-over hook of the test below: lets the thread end at the very
// moment it has been handed its record, and waits until it is gone (its
// record freed by itself).
struct HandOver {
    VlEventHandle release = nullptr;
    VlEventHandle finished = nullptr;  // the entry's last look at its script
    uint32_t tid = 0;
    bool gone = false;
};
HandOver gHandOver;

void EndTheThreadNow()
{
    VlEventSignal(gHandOver.release);
    VlEventWait(gHandOver.finished, kWaitUs);
    gHandOver.gone = TaskGone(gHandOver.tid);
}

// The thread ends exactly between the hand-over and the destroyer's next
// step: the destroyer must need nothing of the record then (it is freed),
// and still lets the thread release itself.
TEST_F(Thread, ThreadEndingRightAtTheHandOverIsNotTouchedAgain)
{
    VlScopedOsWait shortStop(VL_OS_WAIT_THREAD_STOP_US, 1000);
    script.obeyShutdown = false;
    ASSERT_EQ(Start("HAND"), VL_OK);
    ASSERT_EQ(VlEventWait(script.started, kWaitUs), VL_OK);
    gHandOver = HandOver{.release = releaseOwned, .finished = finishedOwned, .tid = script.tid.load(), .gone = false};
    VlThreadSetHandOverHookForTest(EndTheThreadNow);
    EXPECT_EQ(VlThreadDestroy(&handle), VL_ERR_TIMEOUT);
    VlThreadSetHandOverHookForTest(nullptr);
    EXPECT_TRUE(gHandOver.gone);
    EXPECT_EQ(handle, nullptr);
}

TEST_F(Thread, DestroyBeforeTheEntryRunsStillStopsTheThread)
{
    script.release = nullptr;
    script.started = nullptr;
    ASSERT_EQ(Start("JOBE"), VL_OK);
    EXPECT_EQ(VlThreadDestroy(&handle), VL_OK);
    EXPECT_EQ(handle, nullptr);
}

TEST(ThreadBegin, ShutdownRequestedBeforeTheThreadBeginsIsKept)
{
    VlThreadRecord record{};
    snprintf(record.name, sizeof record.name, "EARLY");
    record.flags.store(VL_THREAD_FLAG_SHUTDOWN);
    std::thread t([&] {
        VlThreadMainBegin(&record);
        const uint32_t flags = record.flags.load();
        EXPECT_NE(flags & VL_THREAD_FLAG_RUNNING, 0u);
        EXPECT_NE(flags & VL_THREAD_FLAG_SHUTDOWN, 0u);
        VlThreadMainEnd(&record);
        VlLogThreadNameRemove(record.runningId.load());
    });
    t.join();
    EXPECT_NE(record.flags.load() & VL_THREAD_FLAG_ENDED, 0u);
}

TEST(ThreadTable, TwentyFirstThreadRunsButIsNotWatched)
{
    Script script;
    ASSERT_EQ(VlEventCreate(&script.started, nullptr), VL_OK);
    uint32_t freeRows = 0;
    for (auto& row : gThreadList) freeRows += row.load() == nullptr ? 1 : 0;
    std::vector<VlThreadRecord*> threads;
    int32_t rc = VL_OK;
    for (uint32_t i = 0; i <= freeRows; ++i) {
        VlThreadRecord* h = nullptr;
        const std::string name = "T" + std::to_string(i);
        rc = VlThreadStart(&h, name.c_str(), ScriptEntry, 0, &script, 0, 4, 8);
        ASSERT_NE(h, nullptr);
        threads.push_back(h);
        ASSERT_EQ(VlEventWait(script.started, kWaitUs), VL_OK);
        if (i < freeRows) {
            ASSERT_EQ(rc, VL_OK) << i;
        }
    }
    EXPECT_EQ(rc, VL_ERR_NO_MEMORY);
    VlThreadRecord* last = threads.back();
    for (auto& row : gThreadList) EXPECT_NE(row.load(), last);
    for (VlThreadRecord*& h : threads) EXPECT_EQ(VlThreadDestroy(&h), VL_OK);
    for (auto& row : gThreadList) EXPECT_EQ(row.load(), nullptr);
    VlEventDestroy(&script.started);
}

struct NiceCase {
    uint32_t base;
    uint32_t maxBase;
    uint32_t level;
    int32_t nice;
};

TEST(ThreadPriority, OsPriorityFromTheLevels)
{
    const NiceCase cases[] = {
        {3, 8, 4, 2},    // base 3 -> 2, level 4 -> 0
        {0, 8, 0, 16},   // highest of both
        {8, 8, 8, -16},  // lowest of both
        {8, 2, 4, 4},    // base capped by the thread's maximum
        {9, 9, 4, 0},    // base index above 8 adds nothing
        {3, 8, 9, 2},    // level above 8 adds nothing
    };
    for (const NiceCase& c : cases) {
        VlThreadRecord record{};
        record.maxBasePriorityLevel.store(c.maxBase);
        record.priorityLevel.store(c.level);
        int32_t nice = 99;
        EXPECT_EQ(VlThreadGetOsPriority(&record, c.base, &nice), VL_OK);
        EXPECT_EQ(nice, c.nice) << c.base << " " << c.maxBase << " " << c.level;
    }
}

TEST(ThreadPriority, LevelsAreRecorded)
{
    VlThreadRecord record{};
    EXPECT_EQ(VlThreadSetPriority(&record, 6), VL_OK);
    uint32_t level = 0;
    EXPECT_EQ(VlThreadGetPriority(&record, &level), VL_OK);
    EXPECT_EQ(level, 6u);
    EXPECT_EQ(VlThreadSetMaxBasePriority(&record, 5), VL_OK);
    EXPECT_EQ(record.maxBasePriorityLevel.load(), 5u);
    EXPECT_EQ(VlThreadSetBasePriority(3), VL_OK);
    EXPECT_EQ(VlThreadGetBasePriority(&level), VL_OK);
    EXPECT_EQ(level, 3u);
    EXPECT_EQ(VlThreadSetBasePriority(1), VL_OK);
    EXPECT_EQ(VlThreadGetBasePriority(&level), VL_OK);
    EXPECT_EQ(level, 1u);
}

TEST(ThreadNulls, NullRecordsAreRefused)
{
    uint8_t byte = 0;
    uint32_t u = 0;
    int32_t i = 0;
    VlThreadTimes times{};
    EXPECT_EQ(VlThreadIsRunning(nullptr), 255);
    EXPECT_EQ(VlThreadDestroy(nullptr), VL_ERR_ARGUMENT);
    VlThreadRecord* none = nullptr;
    EXPECT_EQ(VlThreadDestroy(&none), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlThreadSignalShutdown(nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlThreadIsShutdownCalled(nullptr, &byte), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlThreadEventWait(nullptr, 0), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlThreadEventSignal(nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlThreadEventReset(nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlThreadGetBasePriority(nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlThreadSetMaxBasePriority(nullptr, 1), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlThreadGetOsPriority(nullptr, 1, &i), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlThreadSlotPeriodSet(nullptr, 100), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlThreadKill(nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlThreadGetRunningId(nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlThreadGetPriority(nullptr, &u), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlGetThreadTimes(nullptr, &times), VL_ERR_ARGUMENT);
    // A record without a wake event: the wake calls have nothing to do.
    VlThreadRecord record{};
    EXPECT_EQ(VlThreadSignalShutdown(&record), VL_OK);
    EXPECT_EQ(VlThreadIsShutdownCalled(&record, &byte), VL_OK);
    EXPECT_EQ(byte, 1);
    EXPECT_EQ(VlThreadEventWait(&record, 0), VL_OK);
    EXPECT_EQ(VlThreadEventSignal(&record), VL_OK);
    EXPECT_EQ(VlThreadEventReset(&record), VL_OK);
}

// Every allocation and the thread start of a create, failed one at a time:
// an error, no handle, no table row and no block left; a create that gets
// through is destroyed and leaves nothing either.
TEST(ThreadFaults, CreateFailsCleanlyAtEveryCall)
{
    for (const VlOsFaultKind kind : {VL_OS_FAULT_ALLOC, VL_OS_FAULT_THREAD_CREATE}) {
        const uint32_t failed = VlFailEachCall(
            kind, VL_OS_FAULT_THIS_THREAD,
            [] {
                Script script;
                VlThreadRecord* h = nullptr;
                const int32_t rc = VlThreadStart(&h, "FLT", ScriptEntry, 0, &script, 0, 4, 8);
                if (rc < 0) {
                    if (h != nullptr) return VL_ERR_RANGE;  // a failed create must leave no handle
                    for (auto& row : gThreadList) {
                        if (row.load() != nullptr) return VL_ERR_RANGE;
                    }
                    return rc;
                }
                return VlThreadDestroy(&h);
            },
            [&](const VlFaultRun& run) {
                EXPECT_EQ(run.blocksLeak, 0) << VlFaultKindName(kind) << " " << run.nth;
                EXPECT_NE(run.result, VL_ERR_RANGE) << VlFaultKindName(kind) << " " << run.nth;
                if (!run.injected) {
                    EXPECT_EQ(run.result, VL_OK) << VlFaultKindName(kind);
                }
            });
        EXPECT_GE(failed, 1u) << VlFaultKindName(kind);
    }
}

}  // namespace
