/*
 * Drives a jobs executor through its public calls and checks the order, state, cancel flag and run
 * count of the jobs it is given. Handlers write what they see into a journal, which the test body
 * reads once the jobs are done. A synchronous executor runs jobs only when the test thread asks
 * for it, which makes queue contents exact; a threaded one is held still by a gate job that
 * signals its start and blocks until the test opens the gate. Job records belong to the poster,
 * mostly in the test's own frame, so an executor with jobs still queued has to be destroyed before
 * that frame ends.
 */
#include "engine/runtime/jobs_executor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/os/os_thread.h"
#include "engine/runtime/os/os_timing.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start)
{
    // The cast drops the fraction, so 49.9 ms reads as 49; lower bounds in the tests have to allow
    // for that.
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

constexpr uint32_t kWaitUs = 10000000;  // guard for waits that should end soon

// A poster's job record: the header first, its data behind it.
struct TestJob {
    // Must stay the first member: the handlers get a VlJob pointer and cast it straight back to
    // the whole record.
    VlJob header;
    int32_t index;
    std::atomic<int32_t> runs{0};
    std::atomic<uint8_t> sawCancel{0};
};

// Sets what a poster fills in before queueing. The id is left alone because VlJobsExecutorAdd
// assigns it, and the run and cancel records are not reset, so a record prepared twice would keep
// its old counts.
void Prepare(TestJob& job, uint8_t type, int32_t index = 0)
{
    job.header.type = type;
    job.header.priority = 5;
    // Starting from queued rather than free lets a test tell that a refusing Add wrote the free
    // state itself.
    job.header.state = VL_JOB_STATE_QUEUED;
    job.header.cancel = 0;
    job.index = index;
}

// What the handlers record; touched only by the one thread running jobs.
struct Journal {
    std::vector<int32_t> ranIds;
    VlEventHandle started = nullptr;  // a gate job signals it as it begins
    VlEventHandle gate = nullptr;     // ... and waits for it
    uint32_t workPadSize = 0;
    void* workPad = nullptr;
    std::atomic<int32_t> prologs{0};
    std::atomic<int32_t> epilogs{0};
    // While this is null, Record leaves the two levels below at 99, a value no test expects from a
    // job.
    VlThreadRecord* worker = nullptr;  // levels seen while a job runs
    uint32_t levelInJob = 99;
    uint32_t maxBaseInJob = 99;
};

// Runs for both recorded types and as the second half of Gate. It reads the cancel flag at the
// time it runs, so behind a gate it also sees a cancel made while the job was already running.
int32_t Record(void* context, VlJob* pJob, void* workPad, uint32_t workPadSize)
{
    auto* journal = static_cast<Journal*>(context);
    auto* job = reinterpret_cast<TestJob*>(pJob);
    journal->ranIds.push_back(pJob->id);
    if (journal->worker != nullptr) {
        journal->levelInJob = journal->worker->priorityLevel.load();
        journal->maxBaseInJob = journal->worker->maxBasePriorityLevel.load();
    }
    journal->workPad = workPad;
    journal->workPadSize = workPadSize;
    job->sawCancel = pJob->cancel.load();
    job->runs += 1;
    return -3;  // an error result must not change anything
}

// Holds the worker inside a running job: it reports the start, then blocks until the test signals
// the gate, and only then records. It needs a threaded executor, since on a synchronous one the
// test thread would block itself here and never reach the signal.
int32_t Gate(void* context, VlJob* pJob, void* workPad, uint32_t workPadSize)
{
    auto* journal = static_cast<Journal*>(context);
    VlEventSignal(journal->started);
    VlEventWait(journal->gate, VL_EVENT_WAIT_FOREVER);
    return Record(context, pJob, workPad, workPadSize);
}

// Prolog and Epilog only count their calls, so a test can compare both counts with the number of
// jobs that ran.
int32_t Prolog(void* context, VlThreadRecord*, int32_t, uint32_t, uint32_t)
{
    static_cast<Journal*>(context)->prologs += 1;
    return 0;
}
int32_t Epilog(void* context, VlThreadRecord*, uint32_t, uint32_t)
{
    static_cast<Journal*>(context)->epilogs += 1;
    return 0;
}

constexpr uint8_t kRecord = 1;
constexpr uint8_t kOther = 2;
constexpr uint8_t kGate = 3;
// Make registers no handler for this type, which is what the test of handlerless jobs relies on.
constexpr uint8_t kUnhandled = 4;

class Executor : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(VlEventCreate(&journal.started, nullptr), VL_OK);
        ASSERT_EQ(VlEventCreate(&journal.gate, nullptr), VL_OK);
    }
    void TearDown() override
    {
        // Null when the test has already destroyed the executor, as Destroy clears the pointer it
        // is given.
        if (executor != nullptr) {
            // Opens the gate first, so that a test which stopped early with a gate job running
            // does not leave Destroy waiting for a blocked worker.
            VlEventSignal(journal.gate);
            EXPECT_EQ(VlJobsExecutorDestroy(&executor), VL_OK);
        }
        // The events go after the executor because a gate job may use them until its worker has
        // stopped.
        VlEventDestroy(&journal.started);
        VlEventDestroy(&journal.gate);
        VlOsWaitResetDefaults();
        VlOsWaitResetDefaults();
    }
    // Builds, registers and starts in that order. The three types ask for work pads of 64, 256 and
    // 16 bytes, so a test can tell whether the shared pad fits the largest. The levels 6 and 8
    // given at start are the ones the worker must show again after a job.
    void Make(uint32_t capacity, bool synchronous)
    {
        ASSERT_EQ(VlJobsExecutorCreate(&executor, capacity, Prolog, Epilog), VL_OK);
        ASSERT_EQ(VlJobsExecutorSetHandler(executor, kRecord, Record, &journal, 64, 2, 1, 2), VL_OK);
        ASSERT_EQ(VlJobsExecutorSetHandler(executor, kOther, Record, &journal, 256, 2, 1, 2), VL_OK);
        ASSERT_EQ(VlJobsExecutorSetHandler(executor, kGate, Gate, &journal, 16, 2, 1, 2), VL_OK);
        ASSERT_EQ(VlJobsExecutorStart(executor, 0, synchronous ? 1 : 0, "JOBE", 6, 8), VL_OK);
    }
    // Queued jobs live in the test's frame: the executor must go first.
    void DestroyWhileJobsLive() { EXPECT_EQ(VlJobsExecutorDestroy(&executor), VL_OK); }
    // Synchronous executors: run until the queue is empty.
    void Drain()
    {
        // The bound of 100 turns a queue that never empties into a failed check later on instead
        // of a hang.
        for (int i = 0; i < 100 && VlJobsExecutorIsEmpty(executor) == 0; ++i) {
            // A negative result is an error. A job taken off without a handler must not give one,
            // or the drain would stop there.
            ASSERT_GE(VlJobsExecutorRunNextJob(executor), 0);
        }
    }
    uint32_t Count()
    {
        // Stays 0 if the call fails. The number includes a job that is running, not just those
        // waiting behind it.
        uint32_t n = 0;
        VlJobsExecutorGetNumJobInQ(executor, &n);
        return n;
    }
    Journal journal;
    VlJobsExecutor* executor = nullptr;
};

// Fills all four slots, then adds a fifth job. The refusal must leave the count at 4 and mark the
// refused record free, so its poster may use it again.
TEST_F(Executor, RefusesTheJobBeyondCapacityAndFreesIt)
{
    Make(4, true);
    TestJob jobs[5];
    for (int i = 0; i < 4; ++i) {
        Prepare(jobs[i], kRecord);
        ASSERT_EQ(VlJobsExecutorAdd(executor, &jobs[i].header), VL_OK);
    }
    Prepare(jobs[4], kRecord);
    EXPECT_EQ(VlJobsExecutorAdd(executor, &jobs[4].header), VL_ERR_FULL);
    EXPECT_EQ(jobs[4].header.state.load(), VL_JOB_STATE_FREE);
    EXPECT_EQ(Count(), 4u);
    // Four jobs in this frame are still queued, so the executor cannot be left for TearDown, which
    // runs after the frame is gone.
    DestroyWhileJobsLive();
}

// Ten jobs pass through four slots, two at a time with a drain after each pair, so the queue never
// fills but its slots are reused again and again. Ids must keep counting from 1 to 10 instead of
// restarting with the slots.
TEST_F(Executor, RunsJobsInQueueOrderWithIdsGrowingAcrossTheWrap)
{
    Make(4, true);
    TestJob jobs[10];
    std::vector<int32_t> added;
    for (int round = 0; round < 5; ++round) {
        for (int k = 0; k < 2; ++k) {
            TestJob& job = jobs[round * 2 + k];
            Prepare(job, kRecord);
            ASSERT_EQ(VlJobsExecutorAdd(executor, &job.header), VL_OK);
            // The id exists only once Add has returned.
            added.push_back(job.header.id);
        }
        Drain();
    }
    EXPECT_EQ(journal.ranIds, added);
    for (size_t i = 0; i < added.size(); ++i) EXPECT_EQ(added[i], static_cast<int32_t>(i + 1));
    int32_t last = 0;
    EXPECT_EQ(VlJobsExecutorGetLastJobsId(executor, &last), VL_OK);
    // The last id is still reported after the queue has emptied.
    EXPECT_EQ(last, 10);
    for (const TestJob& job : jobs) {
        EXPECT_EQ(job.header.state.load(), VL_JOB_STATE_FREE);
        EXPECT_EQ(job.runs.load(), 1);
    }
    // Only kRecord jobs ran here, which asked for 64 bytes; the 256 comes from the registration of
    // kOther.
    EXPECT_EQ(journal.workPadSize, 256u);  // the largest registered need
    EXPECT_NE(journal.workPad, nullptr);
    EXPECT_EQ(journal.prologs.load(), 10);
    EXPECT_EQ(journal.epilogs.load(), 10);
}

// Takes the middle of three jobs out, which forces the queue to close a gap: the first and third
// must still run, in that order, and the removed one never.
TEST_F(Executor, RemovingAQueuedJobKeepsTheOthersInOrder)
{
    Make(4, true);
    TestJob jobs[3];
    for (TestJob& job : jobs) {
        Prepare(job, kRecord);
        ASSERT_EQ(VlJobsExecutorAdd(executor, &job.header), VL_OK);
    }
    EXPECT_EQ(VlJobsExecutorRemove(executor, jobs[1].header.id), VL_OK);
    EXPECT_EQ(jobs[1].header.state.load(), VL_JOB_STATE_FREE);
    EXPECT_EQ(Count(), 2u);
    // Ids 1 to 3 were handed out, so 99 matches no job.
    EXPECT_EQ(VlJobsExecutorRemove(executor, 99), VL_ERR_NOT_FOUND);
    Drain();
    EXPECT_EQ(journal.ranIds, (std::vector<int32_t>{jobs[0].header.id, jobs[2].header.id}));
    EXPECT_EQ(jobs[1].runs.load(), 0);
}

// Four jobs are queued. The search takes off just the newest one and reports its id, leaving 3;
// the removal by state then clears the rest.
TEST_F(Executor, RemovingJobsInAStateAndTheNewestJob)
{
    Make(6, true);
    TestJob jobs[4];
    for (TestJob& job : jobs) {
        Prepare(job, kRecord);
        ASSERT_EQ(VlJobsExecutorAdd(executor, &job.header), VL_OK);
    }
    int32_t removed = 0;
    EXPECT_EQ(VlJobsExecutorSearchAndRemove(executor, VL_JOB_STATE_QUEUED, &removed), VL_OK);
    EXPECT_EQ(removed, jobs[3].header.id);
    EXPECT_EQ(Count(), 3u);
    EXPECT_EQ(VlJobsExecutorRemoveJobs(executor, VL_JOB_STATE_QUEUED), VL_OK);
    EXPECT_EQ(Count(), 0u);
    EXPECT_EQ(VlJobsExecutorIsEmpty(executor), 1);
    EXPECT_EQ(VlJobsExecutorSearchAndRemove(executor, VL_JOB_STATE_QUEUED, &removed), VL_OK);
    // Finding nothing is a success with the id set to -1. The variable still held the id from the
    // first search, so this also shows that it is overwritten.
    EXPECT_EQ(removed, -1);
    for (const TestJob& job : jobs) EXPECT_EQ(job.header.state.load(), VL_JOB_STATE_FREE);
    Drain();
    EXPECT_TRUE(journal.ranIds.empty());
}

// The handlerless job is queued first on purpose: if it stayed at the head, the job behind it
// would never run.
TEST_F(Executor, JobWithoutHandlerIsTakenOffWithoutRunning)
{
    Make(4, true);
    TestJob unhandled;
    TestJob after;
    Prepare(unhandled, kUnhandled);
    Prepare(after, kRecord);
    ASSERT_EQ(VlJobsExecutorAdd(executor, &unhandled.header), VL_OK);
    ASSERT_EQ(VlJobsExecutorAdd(executor, &after.header), VL_OK);
    Drain();
    EXPECT_EQ(unhandled.header.state.load(), VL_JOB_STATE_FREE);
    EXPECT_EQ(journal.ranIds, (std::vector<int32_t>{after.header.id}));
}

// VL_JOB_TYPES itself is already out of range, both for adding a job and for registering a
// handler. The refused job is marked free and takes no slot.
TEST_F(Executor, JobTypeOutsideTheTableIsRefused)
{
    Make(4, true);
    TestJob job;
    Prepare(job, VL_JOB_TYPES);
    EXPECT_EQ(VlJobsExecutorAdd(executor, &job.header), VL_ERR_RANGE);
    EXPECT_EQ(job.header.state.load(), VL_JOB_STATE_FREE);
    EXPECT_EQ(VlJobsExecutorIsEmpty(executor), 1);
    EXPECT_EQ(VlJobsExecutorSetHandler(executor, VL_JOB_TYPES, Record, &journal, 8, 0, 0, 0), VL_ERR_RANGE);
    // The type and the handler are fine here; the null context alone causes the refusal.
    EXPECT_EQ(VlJobsExecutorSetHandler(executor, kRecord, Record, nullptr, 8, 0, 0, 0), VL_ERR_NULL_HANDLE);
}

// Taking the running job out of the ring would slide the next queued job
// under the head, where the worker's clean-up after the handler drops it.
TEST_F(Executor, RemovingTheRunningJobCancelsItAndKeepsTheNextJob)
{
    Make(4, false);
    TestJob running;
    TestJob next;
    Prepare(running, kGate);
    Prepare(next, kRecord);
    ASSERT_EQ(VlJobsExecutorAdd(executor, &running.header), VL_OK);
    // Without this wait the worker might not have taken the job yet, and the removal below would
    // meet a queued job instead of a running one.
    ASSERT_EQ(VlEventWait(journal.started, kWaitUs), VL_OK);
    ASSERT_EQ(VlJobsExecutorAdd(executor, &next.header), VL_OK);
    // Failure here means the job was not taken off, yet its cancel flag is set for the handler to
    // notice.
    EXPECT_EQ(VlJobsExecutorRemove(executor, running.header.id), VL_ERR_FAILED);
    EXPECT_EQ(running.header.cancel.load(), 1);
    // The same attempt by state reports success but must also leave the running job in place, so
    // the count below is still 2.
    EXPECT_EQ(VlJobsExecutorRemoveJobs(executor, VL_JOB_STATE_RUNNING), VL_OK);
    EXPECT_EQ(running.header.state.load(), VL_JOB_STATE_RUNNING);
    EXPECT_EQ(Count(), 2u);
    VlEventSignal(journal.gate);
    // The first type is the one waited for, the second the one to cancel; none as the second lets
    // the jobs finish without a further cancel.
    EXPECT_EQ(VlJobsExecutorWaitForJobs(executor, kRecord, VL_JOB_TYPE_NONE), VL_OK);
    EXPECT_EQ(VlJobsExecutorWaitForJobs(executor, kGate, VL_JOB_TYPE_NONE), VL_OK);
    EXPECT_EQ(running.runs.load(), 1);
    // The cancel arrived while the handler was blocked at the gate, and Record read the flag after
    // it opened.
    EXPECT_EQ(running.sawCancel.load(), 1);
    EXPECT_EQ(next.runs.load(), 1);
    EXPECT_EQ(next.header.state.load(), VL_JOB_STATE_FREE);
    EXPECT_EQ(VlJobsExecutorIsEmpty(executor), 1);
}

// The queued job would never run here because nobody calls for it, so returning at all shows that
// the wait did not look at it.
TEST_F(Executor, WaitWithNoTypesReturnsAtOnceWithoutCancelling)
{
    Make(4, true);
    TestJob job;
    Prepare(job, kRecord);
    ASSERT_EQ(VlJobsExecutorAdd(executor, &job.header), VL_OK);
    EXPECT_EQ(VlJobsExecutorWaitForJobs(executor, VL_JOB_TYPE_NONE, VL_JOB_TYPE_NONE), VL_OK);
    EXPECT_EQ(job.header.cancel.load(), 0);
    DestroyWhileJobsLive();
}

// Nothing runs the jobs of a synchronous executor here: an unlimited wait
// would never end.
TEST_F(Executor, WaitsForJobsEndAtTheLimit)
{
    // A limit of 50 ms, rechecked every 10 ms, keeps the test short.
    ASSERT_EQ(VlOsWaitSet(VL_OS_WAIT_JOBS_LIMIT_US, 50000), VL_OK);
    ASSERT_EQ(VlOsWaitSet(VL_OS_WAIT_JOBS_RECHECK_US, 10000), VL_OK);
    Make(4, true);
    TestJob job;
    Prepare(job, kRecord);
    ASSERT_EQ(VlJobsExecutorAdd(executor, &job.header), VL_OK);
    const auto start = Clock::now();
    // Waiting for and cancelling the same type: the cancel flag is set even though the wait itself
    // runs out.
    EXPECT_EQ(VlJobsExecutorWaitForJobs(executor, kRecord, kRecord), VL_ERR_TIMEOUT);
    const int64_t ms = MsSince(start);
    // One below the 50 ms limit, because the elapsed time is cut down to whole milliseconds. The
    // upper bound is loose to allow for a busy machine.
    EXPECT_GE(ms, 49);
    EXPECT_LT(ms, 5000);
    EXPECT_EQ(job.header.cancel.load(), 1);
    // A wait that times out must also take itself off the waiter count.
    EXPECT_EQ(executor->waiters, 0);
    DestroyWhileJobsLive();
}

// Two thirds of 18 slots is 12. With 12 jobs queued the call returns without touching them; the
// 13th puts the queue above the limit, so kOther jobs are cancelled and the wait times out, as
// nothing runs them.
TEST_F(Executor, ValidateCancelsAndWaitsOnlyAboveTwoThirds)
{
    ASSERT_EQ(VlOsWaitSet(VL_OS_WAIT_JOBS_LIMIT_US, 30000), VL_OK);
    ASSERT_EQ(VlOsWaitSet(VL_OS_WAIT_JOBS_RECHECK_US, 10000), VL_OK);
    Make(18, true);
    TestJob jobs[13];
    for (int i = 0; i < 12; ++i) {
        // Alternating types give six of each, so a cancel that ignored the type would show up.
        Prepare(jobs[i], i % 2 == 0 ? kRecord : kOther);
        ASSERT_EQ(VlJobsExecutorAdd(executor, &jobs[i].header), VL_OK);
    }
    EXPECT_EQ(VlJobsExecutorValidateAllJobsInQ(executor, kOther), VL_OK);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(jobs[i].header.cancel.load(), 0);
    Prepare(jobs[12], kRecord);
    ASSERT_EQ(VlJobsExecutorAdd(executor, &jobs[12].header), VL_OK);
    EXPECT_EQ(VlJobsExecutorValidateAllJobsInQ(executor, kOther), VL_ERR_TIMEOUT);
    for (int i = 0; i < 13; ++i) {
        // Cancelled are the odd indexes from 1 to 11; the 13th job is a kRecord at index 12 and
        // stays untouched.
        EXPECT_EQ(jobs[i].header.cancel.load(), jobs[i].header.type == kOther ? 1 : 0) << i;
    }
    // With a job run the count is back at the limit.
    ASSERT_EQ(VlJobsExecutorRunNextJob(executor), 1);
    EXPECT_EQ(VlJobsExecutorValidateAllJobsInQ(executor, kOther), VL_OK);
    DestroyWhileJobsLive();
}

TEST_F(Executor, ChangingTheOwnerDropsQueuedJobsAndWaitsForTheRunningOne)
{
    Make(6, false);
    // Neither 0 nor 1, so the checks show that the call really wrote a result.
    uint8_t changed = 9;
    EXPECT_EQ(VlJobsExecutorSetOwner(executor, 3, &changed), VL_OK);
    EXPECT_EQ(changed, 1);
    TestJob running;
    TestJob queued[2];
    Prepare(running, kGate);
    ASSERT_EQ(VlJobsExecutorAdd(executor, &running.header), VL_OK);
    ASSERT_EQ(VlEventWait(journal.started, kWaitUs), VL_OK);
    for (TestJob& job : queued) {
        Prepare(job, kRecord);
        ASSERT_EQ(VlJobsExecutorAdd(executor, &job.header), VL_OK);
    }
    // Setting the owner it already has is no change: the running job and both queued ones stay,
    // and nothing is cancelled.
    EXPECT_EQ(VlJobsExecutorSetOwner(executor, 3, &changed), VL_OK);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(Count(), 3u);
    EXPECT_EQ(running.header.cancel.load(), 0);

    // The gate opens only once the owner change has dropped and cancelled.
    std::thread opener([&] {
        while (running.header.cancel.load() == 0) std::this_thread::yield();
        VlEventSignal(journal.gate);
    });
    // This call blocks until the running job has ended, so the gate has to be opened from another
    // thread. That thread waits for the cancel flag, which proves that the cancel comes before the
    // wait.
    EXPECT_EQ(VlJobsExecutorSetOwner(executor, 1, &changed), VL_OK);
    opener.join();
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(executor->owner, 1);
    EXPECT_EQ(running.runs.load(), 1);
    EXPECT_EQ(running.sawCancel.load(), 1);
    for (const TestJob& job : queued) {
        EXPECT_EQ(job.runs.load(), 0);
        EXPECT_EQ(job.header.state.load(), VL_JOB_STATE_FREE);
    }
}

// A worker still inside a job when the stop wait ends keeps the executor it
// uses and frees it as it leaves.
TEST_F(Executor, DestroyLeavesTheExecutorToAWorkerThatDoesNotStop)
{
    // Only 50 ms for the worker to stop, while the closed gate holds it for longer than that.
    ASSERT_EQ(VlOsWaitSet(VL_OS_WAIT_THREAD_STOP_US, 50000), VL_OK);
    Make(4, false);
    TestJob running;
    TestJob queued;
    Prepare(running, kGate);
    Prepare(queued, kRecord);
    ASSERT_EQ(VlJobsExecutorAdd(executor, &running.header), VL_OK);
    ASSERT_EQ(VlEventWait(journal.started, kWaitUs), VL_OK);
    ASSERT_EQ(VlJobsExecutorAdd(executor, &queued.header), VL_OK);
    VlThreadRecord* worker = nullptr;
    ASSERT_EQ(VlJobsExecutorThreadHandlerGet(executor, &worker), VL_OK);
    // Read before Destroy, because the thread record belongs to the worker's side afterwards and
    // may be freed with the executor.
    const uint32_t tid = worker->runningId.load();
    EXPECT_EQ(VlJobsExecutorDestroy(&executor), VL_ERR_TIMEOUT);
    // The pointer is cleared even on a timeout, so the caller cannot reach an executor that the
    // worker will free, and TearDown skips it.
    EXPECT_EQ(executor, nullptr);
    VlEventSignal(journal.gate);
    // The worker finishes the job, drops the queued one (marking it free) and
    // frees everything: wait for the kernel to drop its task.
    const std::string path = "/proc/self/task/" + std::to_string(tid);
    // Polls once per millisecond, for about ten seconds at the least, until the thread's entry
    // under /proc is gone. Leaving earlier would end the frame holding the jobs and the journal
    // while the worker may still use them.
    for (int i = 0; i < 10000 && access(path.c_str(), F_OK) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(running.runs.load(), 1);
    EXPECT_EQ(queued.header.state.load(), VL_JOB_STATE_FREE);
}

TEST_F(Executor, WorkerRunsEachJobAtItsLevelsAndGetsItsOwnBack)
{
    Make(4, false);
    // Has to be set before the job is queued, as Record looks at it from the worker thread.
    ASSERT_EQ(VlJobsExecutorThreadHandlerGet(executor, &journal.worker), VL_OK);
    ASSERT_NE(journal.worker, nullptr);
    TestJob job;
    Prepare(job, kRecord);
    // Replaces the 5 from Prepare with a value that differs from the start level 6 and the base
    // level 2, so the levels cannot be mixed up.
    job.header.priority = 1;
    ASSERT_EQ(VlJobsExecutorAdd(executor, &job.header), VL_OK);
    ASSERT_EQ(VlJobsExecutorWaitForJobs(executor, kRecord, VL_JOB_TYPE_NONE), VL_OK);
    EXPECT_EQ(journal.levelInJob, 1u);                    // the job's priority
    EXPECT_EQ(journal.maxBaseInJob, 2u);                  // the type's registered base level
    EXPECT_EQ(journal.worker->priorityLevel.load(), 6u);  // given at start
    EXPECT_EQ(journal.worker->maxBasePriorityLevel.load(), 8u);
    EXPECT_EQ(journal.prologs.load(), 1);
    EXPECT_EQ(journal.epilogs.load(), 1);
}

TEST(ExecutorNulls, NullExecutorsAreRefused)
{
    TestJob job;
    Prepare(job, kRecord);
    uint32_t n = 0;
    int32_t id = 0;
    uint8_t changed = 0;
    VlThreadRecord* thread = nullptr;
    EXPECT_EQ(VlJobsExecutorCreate(nullptr, 4, nullptr, nullptr), VL_ERR_NULL_HANDLE);
    EXPECT_EQ(VlJobsExecutorAdd(nullptr, &job.header), VL_ERR_NULL_HANDLE);
    EXPECT_EQ(VlJobsExecutorRemove(nullptr, 1), VL_ERR_NULL_HANDLE);
    EXPECT_EQ(VlJobsExecutorRemoveJobs(nullptr, 2), VL_ERR_NULL_HANDLE);
    EXPECT_EQ(VlJobsExecutorSearchAndRemove(nullptr, 2, &id), VL_ERR_NULL_HANDLE);
    EXPECT_EQ(VlJobsExecutorCancelJobs(nullptr, 1), VL_ERR_NULL_HANDLE);
    EXPECT_EQ(VlJobExecutorCancelAllJobs(nullptr), VL_ERR_NULL_HANDLE);
    EXPECT_EQ(VlJobsExecutorWaitForJobs(nullptr, 1, 1), VL_ERR_NULL_HANDLE);
    EXPECT_EQ(VlJobsExecutorValidateAllJobsInQ(nullptr, 1), VL_ERR_NULL_HANDLE);
    EXPECT_EQ(VlJobsExecutorSetOwner(nullptr, 1, &changed), VL_ERR_NULL_HANDLE);
    EXPECT_EQ(VlJobsExecutorGetNumJobInQ(nullptr, &n), VL_ERR_NULL_HANDLE);
    // The one call here that answers a null executor with 1 instead of an error, so a loop such as
    // Drain ends at once.
    EXPECT_EQ(VlJobsExecutorIsEmpty(nullptr), 1);
    EXPECT_EQ(VlJobsExecutorGetLastJobsId(nullptr, &id), VL_ERR_NULL_HANDLE);
    EXPECT_EQ(VlJobsExecutorThreadHandlerGet(nullptr, &thread), VL_ERR_NULL_HANDLE);
    EXPECT_EQ(VlJobsExecutorSetPriority(nullptr), VL_ERR_NULL_HANDLE);
    EXPECT_EQ(VlJobsExecutorStop(nullptr), VL_ERR_NULL_HANDLE);
    EXPECT_EQ(VlJobsExecutorStart(nullptr, 0, 0, "X", 0, 0), VL_ERR_NULL_HANDLE);
    EXPECT_EQ(VlJobsExecutorRunNextJob(nullptr), VL_ERR_NULL_HANDLE);
    VlJobsExecutor* none = nullptr;
    EXPECT_EQ(VlJobsExecutorDestroy(&none), VL_ERR_NULL_HANDLE);
}

// ---- Two executors under load ----
//
// Many posters feed both executors at once while a canceller keeps cancelling
// one type: every job runs exactly once, each executor runs its jobs in the
// order they were queued, and only jobs of the cancelled type see a cancel.

struct LoadJournal {
    std::mutex mutex;  // posters read nothing; only the worker appends
    std::vector<int32_t> ranIds;
};

struct LoadJob {
    // First for the same reason as in TestJob: LoadHandler casts the header back to the record.
    VlJob header;
    std::atomic<int32_t> runs{0};
    std::atomic<uint8_t> sawCancel{0};
};

// Marks the job's own record first and takes the lock only for the shared id list, whose order is
// the order of running.
int32_t LoadHandler(void* context, VlJob* pJob, void*, uint32_t)
{
    auto* journal = static_cast<LoadJournal*>(context);
    auto* job = reinterpret_cast<LoadJob*>(pJob);
    job->sawCancel = pJob->cancel.load();
    job->runs += 1;
    std::lock_guard guard(journal->mutex);
    journal->ranIds.push_back(pJob->id);
    return 0;
}

// Eight posters add 150 jobs each, 1200 in all and 600 per executor. Eight threads pushing into
// queues of 4 and 18 slots make refusals and retries part of the test.
TEST(ExecutorLoad, TwoExecutorsFedFromManyThreadsRunEveryJobOnceInQueueOrder)
{
    constexpr int kPosters = 8;
    constexpr int kJobsPerPoster = 150;
    constexpr uint32_t kCapacity[2] = {4, 18};
    const char* const kNames[2] = {"JENF", "JOBE"};
    VlJobsExecutor* executors[2] = {};
    LoadJournal journals[2];
    for (int e = 0; e < 2; ++e) {
        ASSERT_EQ(VlJobsExecutorCreate(&executors[e], kCapacity[e], nullptr, nullptr), VL_OK);
        for (uint8_t type : {kRecord, kOther}) {
            ASSERT_EQ(VlJobsExecutorSetHandler(executors[e], type, LoadHandler, &journals[e], 32, 4, 0, 0), VL_OK);
        }
        ASSERT_EQ(VlJobsExecutorStart(executors[e], 0, 0, kNames[e], 6, 8), VL_OK);
    }

    // Each poster owns its records; ids are stored per executor as they are added.
    std::vector<std::unique_ptr<LoadJob[]>> records;
    // One list per poster and executor, at index p * 2 + e. All lists exist before the threads
    // start and each has a single writer, so they need no lock.
    std::vector<std::vector<int32_t>> addedIds(kPosters * 2);
    // Arrays on the heap keep each record at a fixed address while the executor holds it.
    for (int p = 0; p < kPosters; ++p) records.emplace_back(new LoadJob[kJobsPerPoster]);
    std::atomic<bool> posting{true};
    std::thread canceller([&] {
        while (posting.load()) {
            VlJobsExecutorCancelJobs(executors[0], kOther);
            VlJobsExecutorCancelJobs(executors[1], kOther);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < kJobsPerPoster; ++i) {
                LoadJob& job = records[p][i];
                const int e = i % 2;
                // Even and odd i choose the executor and i / 2 the type: 0 and 1 are kOther, 2 to
                // 5 kRecord, 6 and 7 kOther again. Each executor thus gets 25 kOther and 50
                // kRecord jobs from a poster.
                job.header.type = (i / 2) % 3 == 0 ? kOther : kRecord;
                job.header.priority = 5;
                for (;;) {
                    // Set again on every try, because a refused Add has marked the record free and
                    // the canceller may have flagged it.
                    job.header.cancel = 0;
                    job.header.state = VL_JOB_STATE_QUEUED;
                    const int32_t rc = VlJobsExecutorAdd(executors[e], &job.header);
                    if (rc == VL_OK) break;
                    ASSERT_EQ(rc, VL_ERR_FULL);
                    ASSERT_EQ(job.header.state.load(), VL_JOB_STATE_FREE);
                    // Full: wait until no more than two thirds are taken.
                    VlJobsExecutorValidateAllJobsInQ(executors[e], VL_JOB_TYPE_NONE);
                }
                addedIds[p * 2 + e].push_back(job.header.id);
            }
        });
    }
    // The posters are joined before the canceller is told to stop, so cancelling goes on for as
    // long as jobs are added.
    for (auto& t : posters) t.join();
    posting = false;
    canceller.join();
    for (int e = 0; e < 2; ++e) {
        ASSERT_EQ(VlJobsExecutorWaitForJobs(executors[e], kRecord, VL_JOB_TYPE_NONE), VL_OK);
        ASSERT_EQ(VlJobsExecutorWaitForJobs(executors[e], kOther, VL_JOB_TYPE_NONE), VL_OK);
        EXPECT_EQ(VlJobsExecutorIsEmpty(executors[e]), 1);
    }

    for (int e = 0; e < 2; ++e) {
        const std::vector<int32_t>& ran = journals[e].ranIds;
        ASSERT_EQ(ran.size(), static_cast<size_t>(kPosters * kJobsPerPoster / 2));
        // Ids 1 to 600 without a gap also show that a refused Add uses up no id.
        for (size_t i = 0; i < ran.size(); ++i) EXPECT_EQ(ran[i], static_cast<int32_t>(i + 1));
        // Each poster's own jobs were queued, and so ran, in its order.
        for (int p = 0; p < kPosters; ++p) {
            const std::vector<int32_t>& ids = addedIds[p * 2 + e];
            for (size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]);
        }
    }
    for (int p = 0; p < kPosters; ++p) {
        for (int i = 0; i < kJobsPerPoster; ++i) {
            const LoadJob& job = records[p][i];
            EXPECT_EQ(job.runs.load(), 1);
            EXPECT_EQ(job.header.state.load(), VL_JOB_STATE_FREE);
            // Whether a kOther job saw a cancel depends on timing, so only the kRecord jobs can be
            // checked.
            if (job.header.type == kRecord) {
                EXPECT_EQ(job.sawCancel.load(), 0);
            }
        }
    }
    for (VlJobsExecutor*& executor : executors) EXPECT_EQ(VlJobsExecutorDestroy(&executor), VL_OK);
}

// Cancellation reaches every queued job of the type, and only those.
TEST_F(Executor, CancellingATypeReachesItsQueuedJobsOnly)
{
    Make(8, false);
    TestJob gate;
    Prepare(gate, kGate);
    ASSERT_EQ(VlJobsExecutorAdd(executor, &gate.header), VL_OK);
    // From here on the worker sits in the gate job, so the six jobs added next are all still
    // queued when the cancel comes.
    ASSERT_EQ(VlEventWait(journal.started, kWaitUs), VL_OK);
    TestJob jobs[6];
    for (int i = 0; i < 6; ++i) {
        Prepare(jobs[i], i % 2 == 0 ? kOther : kRecord);
        ASSERT_EQ(VlJobsExecutorAdd(executor, &jobs[i].header), VL_OK);
    }
    EXPECT_EQ(VlJobsExecutorCancelJobs(executor, kOther), VL_OK);
    VlEventSignal(journal.gate);
    EXPECT_EQ(VlJobsExecutorWaitForJobs(executor, kOther, VL_JOB_TYPE_NONE), VL_OK);
    EXPECT_EQ(VlJobsExecutorWaitForJobs(executor, kRecord, VL_JOB_TYPE_NONE), VL_OK);
    EXPECT_EQ(gate.sawCancel.load(), 0);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(jobs[i].runs.load(), 1);
        // Indexes 0, 2 and 4 are kOther and see the cancel, yet they ran as well: a cancel only
        // sets a flag for the handler.
        EXPECT_EQ(jobs[i].sawCancel.load(), jobs[i].header.type == kOther ? 1 : 0) << i;
    }
    // The gate job was added first and records its id before the worker takes another job, so it
    // leads the list.
    std::vector<int32_t> expected = {gate.header.id};
    for (const TestJob& job : jobs) expected.push_back(job.header.id);
    EXPECT_EQ(journal.ranIds, expected);
}

}  // namespace
