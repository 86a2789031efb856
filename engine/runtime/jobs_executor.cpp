// Jobs executor.
//
// Divisions: ring helpers (under the lock); create, handlers, start; adding
// and running; removing and cancelling; waiting; queries; destroy.
//
// The ring holds pointers to the posters' job records from head to tail. A
// job that is removed while queued becomes a hole (state 0) and is squeezed
// out at once (FixHoles). The running job always stays at the head until its
// handler has returned: removing it would shift the next queued job under the
// head, where the worker's clean-up would then drop it.
#include "engine/runtime/jobs_executor.h"

#include <algorithm>

#include "engine/runtime/memory.h"
#include "engine/runtime/os/os_thread.h"
#include "engine/runtime/os/os_time.h"
#include "engine/runtime/os/os_timing.h"
#include "engine/runtime/status.h"

namespace {

constexpr uint32_t kWorkerStackBytes = 24576;  // accepted, not applied
constexpr uint32_t kWorkerSlotPeriod = 100;

// Holds the executor's lock for a scope. RunNext releases and retakes the lock inside such a
// scope, so the lock must be held again by the time the destructor runs.
struct Locked {
    explicit Locked(VlJobsExecutor* p) : pExecutor(p) { VlLock(p->lock); }
    ~Locked() { VlLockRelease(pExecutor->lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    VlJobsExecutor* pExecutor;
};

// ---- Ring helpers (caller holds the lock) ----

bool Live(uint8_t state)
{
    return state == VL_JOB_STATE_QUEUED || state == VL_JOB_STATE_RUNNING;
}

// Squeezes out the freed entries between head and tail and recomputes the
// count from the indices.
void FixHoles(VlJobsExecutor* p)
{
    const uint32_t capacity = p->capacity;
    // Callers lower count before calling, so zero means that nothing is left to keep and the ring
    // can restart at slot 0.
    if (p->count == 0) {
        p->head = 0;
        p->tail = 0;
        for (uint32_t i = 0; i < capacity; ++i) p->pQueue[i] = nullptr;
        return;
    }
    // Unrolls the ring so that i and j can run upwards without wrapping; the modulo is applied
    // only on access. With capacity 4, head 1 and tail 0, the entries run from 1 to 4. Equal
    // indices mean full here, since the empty case has already returned.
    uint32_t end = p->head >= p->tail ? p->tail + capacity : p->tail;
    uint32_t i = p->head;
    while (i < end) {
        VlJob* pJob = p->pQueue[i % capacity];
        if (pJob != nullptr && pJob->state.load() == VL_JOB_STATE_FREE) {
            // Moves the later entries down by one and keeps i in place, because the entry that
            // moved in may be a hole too. Continuing the example, freeing slot 2 moves slot 3 into
            // it, clears slot 3 and leaves end at 3, so tail is 3 and count 2. Queue order is
            // kept.
            for (uint32_t j = i; j + 1 < end; ++j) p->pQueue[j % capacity] = p->pQueue[(j + 1) % capacity];
            p->pQueue[(end - 1) % capacity] = nullptr;
            end -= 1;
        } else {
            i += 1;
        }
    }
    p->tail = end % capacity;
    p->count = p->head > p->tail ? capacity - p->head + p->tail : p->tail - p->head;
    // Equal indices fit both an empty and a full ring; an occupied head slot decides for full.
    if (p->count == 0 && p->pQueue[p->head] != nullptr) p->count = capacity;
}

// Jobs queued or running (all types, or one type).
uint32_t CountLive(const VlJobsExecutor* p, bool anyType, uint8_t type)
{
    // Scans every slot instead of trusting count, because the question is about job states and
    // types, which the indices do not show.
    uint32_t n = 0;
    for (uint32_t i = 0; i < p->capacity; ++i) {
        const VlJob* pJob = p->pQueue[i];
        if (pJob != nullptr && Live(pJob->state.load()) && (anyType || pJob->type == type)) n += 1;
    }
    return n;
}

// Sets only the flag. A queued job stays in the ring, and RunNext does not look at the flag, so
// its handler is still called and has to notice the cancel itself.
void Cancel(VlJobsExecutor* p, bool anyType, uint8_t type)
{
    for (uint32_t i = 0; i < p->capacity; ++i) {
        VlJob* pJob = p->pQueue[i];
        if (pJob != nullptr && pJob->state.load() != VL_JOB_STATE_FREE && (anyType || pJob->type == type)) {
            pJob->cancel.store(1);
        }
    }
}

// Frees every job in state (running ones are cancelled: their handler still
// holds them) and compacts.
void RemoveInState(VlJobsExecutor* p, uint8_t state)
{
    for (uint32_t i = 0; i < p->capacity; ++i) {
        VlJob* pJob = p->pQueue[i];
        if (pJob == nullptr || pJob->state.load() != state) continue;
        if (state == VL_JOB_STATE_RUNNING) {
            pJob->cancel.store(1);
            continue;
        }
        // The slot keeps its pointer for now: FixHoles finds the entries to squeeze out by their
        // free state.
        pJob->state.store(VL_JOB_STATE_FREE);
        if (p->count != 0) p->count -= 1;
    }
    FixHoles(p);
}

// Empties the ring; jobs that will never run are marked free so that their
// posters can reuse them.
void DropAll(VlJobsExecutor* p)
{
    for (uint32_t i = 0; i < p->capacity; ++i) {
        VlJob* pJob = p->pQueue[i];
        if (pJob != nullptr && pJob->state.load() == VL_JOB_STATE_QUEUED) {
            pJob->state.store(VL_JOB_STATE_FREE);
        }
        // A running job loses its slot here but keeps its state, since its handler may still be
        // using the record.
        p->pQueue[i] = nullptr;
    }
    p->count = 0;
    p->head = 0;
    p->tail = 0;
}

// Wall time in whole microseconds; the remainder is cut off, so 2 s and 1500999 ns give 2001500.
int64_t MachineNowUs()
{
    VlOsTimespec now{};
    VlOsTimeGetMachineRealtime(&now);
    return now.seconds * 1000000 + now.nanoseconds / 1000;
}

// Waits until done(p) holds (checked under the lock). The worker signals the
// event after every job; several waiters share one signal, so each also
// recounts at the recheck period. -15 when the jobs wait limit passes.
template <typename Done>
int32_t WaitUntil(VlJobsExecutor* p, Done done)
{
    {
        Locked guard(p);
        // Registered before the first check, so that FreeExecutor sees this caller and keeps the
        // event and lock alive until it has left.
        p->waiters += 1;
    }
    const int64_t limit = VlOsWaitGet(VL_OS_WAIT_JOBS_LIMIT_US);
    int64_t start = MachineNowUs();
    int32_t rc = VL_OK;
    for (;;) {
        bool finished = false;
        {
            Locked guard(p);
            finished = done(p);
        }
        // Tested before the time limit, so the condition is checked at least once even with a
        // limit of zero, and jobs that finish at the last moment still count as success.
        if (finished) break;
        int64_t elapsed = MachineNowUs() - start;
        if (elapsed < 0) {  // the machine's clock stepped back: measure afresh
            start = MachineNowUs();
            elapsed = 0;
        }
        if (elapsed >= limit) {
            rc = VL_ERR_TIMEOUT;
            break;
        }
        // Sleeps for the recheck period or the time left, whichever is shorter. With 300 us left
        // and a recheck of 1000 us the step is 300. The lower bound of 1 keeps a zero setting from
        // turning the loop into a spin.
        const int64_t step =
            std::min<int64_t>(limit - elapsed, std::max<uint32_t>(1, VlOsWaitGet(VL_OS_WAIT_JOBS_RECHECK_US)));
        VlEventWait(p->event, static_cast<uint32_t>(step));
    }
    Locked guard(p);
    p->waiters -= 1;
    return rc;
}

// One step of the worker: run, or skip, the job at the head.
int32_t RunNext(VlJobsExecutor* p, VlThreadRecord* worker)
{
    Locked guard(p);
    const uint32_t capacity = p->capacity;
    // The indices are checked before head is used to address the ring.
    if (p->count > capacity || p->head >= capacity) return VL_ERR_RANGE;
    if (p->count == 0) return 0;
    VlJob* pJob = p->pQueue[p->head];
    if (pJob == nullptr || pJob->type >= VL_JOB_TYPES) return 0;

    const uint8_t state = pJob->state.load();
    if (state == VL_JOB_STATE_QUEUED) {
        // Set before the lock is released below. From then on Remove only cancels this job and
        // FixHoles leaves it in place, so it is still at the head when the lock is retaken.
        pJob->state.store(VL_JOB_STATE_RUNNING);
        const uint8_t type = pJob->type;
        const VlJobHandler handler = p->handlers[type];
        if (handler != nullptr) {
            // Everything the call needs is copied while the lock is held, because SetHandler may
            // change the tables during the run. The epilog thus gets the same context and hooks as
            // the prolog.
            void* const context = p->contexts[type];
            const uint32_t hookA = p->hookA[type];
            const uint32_t hookB = p->hookB[type];
            const uint32_t base = p->basePriority[type];
            const int32_t priority = pJob->priority;
            const VlJobProlog prolog = p->prolog;
            const VlJobEpilog epilog = p->epilog;
            void* const workPad = p->workPad;
            const uint32_t workPadSize = p->workPadSize;
            const int32_t restorePriority = p->workerPriority;
            const int32_t restoreMaxBase = p->workerMaxBase;

            // The handler runs unlocked so that others can add, cancel or count jobs meanwhile,
            // and so that it can call the executor itself.
            VlLockRelease(p->lock);
            if (prolog != nullptr) prolog(context, worker, priority, hookA, hookB);
            VlThreadSetMaxBasePriority(worker, base);
            VlThreadSetPriority(worker, static_cast<uint32_t>(priority));
            handler(context, pJob, workPad, workPadSize);
            // The worker's own levels are back in place before the epilog runs, just as the prolog
            // ran before they were changed.
            VlThreadSetMaxBasePriority(worker, static_cast<uint32_t>(restoreMaxBase));
            VlThreadSetPriority(worker, static_cast<uint32_t>(restorePriority));
            if (epilog != nullptr) epilog(context, worker, hookA, hookB);
            VlLock(p->lock);
        }
        // Also reached when no handler is registered: such a job is dropped as done. Once the
        // state is free the poster may reuse the record, so pJob is not touched after this line.
        pJob->state.store(VL_JOB_STATE_FREE);
        if (p->count != 0) p->count -= 1;
        p->pQueue[p->head] = nullptr;
        p->head = (p->head + 1) % capacity;
        return 1;
    }
    if (state == VL_JOB_STATE_FREE) {
        // Removed or finished in place by its poster: step over it.
        if (p->count != 0) p->count -= 1;
        p->head = (p->head + 1) % capacity;
        return 1;
    }
    return 0;
}

// A snapshot: the count may change as soon as the lock is released.
uint32_t CountOf(VlJobsExecutor* p)
{
    Locked guard(p);
    return p->count;
}

// Frees the work pad, lets the waiters go, then destroys event, lock and the
// record.
void FreeExecutor(VlJobsExecutor* p)
{
    {
        Locked guard(p);
        // With the ring empty no job counts as live, so the conditions of all waiters hold at
        // their next check.
        DropAll(p);
    }
    if (p->workPad != nullptr) VlMemoryFreeEx(&p->workPad, __FILE__, __LINE__);
    for (;;) {
        uint8_t waiters = 0;
        {
            Locked guard(p);
            waiters = p->waiters;
        }
        if (waiters == 0) break;
        // One signal may release only one waiter, so it is repeated until the last one has signed
        // off. Event and lock have to outlive that, as a leaving waiter still takes the lock.
        VlEventSignal(p->event);
        VlOsTimeSleep(VlOsWaitGet(VL_OS_WAIT_JOBS_RELEASE_STEP_US));
    }
    VlEventDestroy(&p->event);
    VlLockDestroy(&p->lock);
    VlMemoryFreeEx(&p, __FILE__, __LINE__);
}

// Drains the ring, then sleeps until it is signalled. The inner loop does not look at the shutdown
// flag, so jobs already queued are still run after a shutdown call.
int32_t JobExecutorThread(VlThreadRecord* pThread)
{
    auto* p = static_cast<VlJobsExecutor*>(pThread->userArg);
    for (;;) {
        while (CountOf(p) != 0) {
            const int32_t moved = RunNext(p, pThread);
            VlEventSignal(p->event);
            // A head the worker cannot take (never expected) waits for a change
            // instead of spinning.
            if (moved <= 0) break;
        }
        // Asked before sleeping, because the wait has no time limit, and again after waking, so
        // that a wake-up meant as a stop does not start another round.
        uint8_t stop = 0;
        VlThreadIsShutdownCalled(pThread, &stop);
        if (stop != 0) break;
        VlThreadEventWait(pThread, VL_EVENT_WAIT_FOREVER);
        VlThreadIsShutdownCalled(pThread, &stop);
        if (stop != 0) break;
    }
    bool ownsExecutor = false;
    {
        // workerDone is set and orphaned read under one lock, and Destroy does the reverse in the
        // same way. Whichever side comes second sees the other's flag, so exactly one of them
        // frees the executor.
        Locked guard(p);
        DropAll(p);
        p->workerDone = 1;
        ownsExecutor = p->orphaned != 0;
    }
    // Outside the guard's scope, since FreeExecutor takes the lock itself and then destroys it.
    if (ownsExecutor) FreeExecutor(p);
    return VL_OK;
}

}  // namespace

// ---- Create, handlers, start ----

int32_t VlJobsExecutorCreate(VlJobsExecutor** ppExecutor, uint32_t capacity, VlJobProlog prolog, VlJobEpilog epilog)
{
    if (ppExecutor == nullptr) return VL_ERR_NULL_HANDLE;
    *ppExecutor = nullptr;
    if (capacity == 0) return VL_ERR_ARGUMENT;
    // Rounds the record up to a multiple of 8 so that the pointer array behind it is aligned; a
    // record of 100 bytes would put the array at 104. The sum is kept in 64 bits because a large
    // capacity would wrap a 32-bit size.
    const uint64_t header = (sizeof(VlJobsExecutor) + 7u) & ~uint64_t{7};
    const uint64_t total = header + static_cast<uint64_t>(capacity) * sizeof(VlJob*);
    if (total > 0xFFFFFFF8u) return VL_ERR_RANGE;

    VlJobsExecutor* p = nullptr;
    int32_t rc = VlMemoryAllocateEx(&p, static_cast<uint32_t>(total), "JobExec", "global", __FILE__, __LINE__);
    if (rc < 0) return rc;
    p->capacity = capacity;
    // The queue shares the executor's allocation, so it must not be freed on its own.
    p->pQueue = reinterpret_cast<VlJob**>(reinterpret_cast<uint8_t*>(p) + header);
    p->prolog = prolog;
    p->epilog = epilog;
    rc = VlLockCreate(&p->lock, "JobExecutor");
    if (rc == VL_OK) rc = VlEventCreate(&p->event, "JobExecutor");
    if (rc < 0) {
        if (p->lock != nullptr) VlLockDestroy(&p->lock);
        VlMemoryFreeEx(&p, __FILE__, __LINE__);
        return rc;
    }
    *ppExecutor = p;
    return VL_OK;
}

int32_t VlJobsExecutorSetHandler(VlJobsExecutor* p, uint8_t type, VlJobHandler handler, void* context,
                                 uint32_t workSize, uint32_t basePriority, uint32_t hookA, uint32_t hookB)
{
    if (p == nullptr || context == nullptr) return VL_ERR_NULL_HANDLE;
    if (type >= VL_JOB_TYPES) return VL_ERR_RANGE;
    Locked guard(p);
    // A null handler is accepted and makes RunNext discard jobs of this type unrun. The context,
    // by contrast, has to be non-null even if the handler ignores it.
    p->handlers[type] = handler;
    p->contexts[type] = context;
    p->basePriority[type] = basePriority;
    p->hookA[type] = hookA;
    p->hookB[type] = hookB;
    // One pad serves all types because only one job runs at a time: needs of 100, 400 and 200
    // bytes give 400. Start allocates it once, so handlers have to be registered before that.
    p->workPadSize = std::max(p->workPadSize, workSize);
    return VL_OK;
}

int32_t VlJobsExecutorStart(VlJobsExecutor* p, uint32_t callerValue, uint8_t synchronous, const char* name,
                            int32_t workerPriority, int32_t workerMaxBase)
{
    if (p == nullptr) return VL_ERR_NULL_HANDLE;
    int32_t rc =
        VlMemoryAllocateEx(&p->workPad, p->workPadSize, name != nullptr ? name : "", "workpad", __FILE__, __LINE__);
    if (rc < 0) return rc;
    {
        Locked guard(p);
        p->synchronous = synchronous;
        p->workerPriority = workerPriority;
        p->workerMaxBase = workerMaxBase;
    }
    // Without a worker, jobs run only when someone calls VlJobsExecutorRunNextJob.
    if (synchronous != 0) return VL_OK;
    VlThreadRecord* worker = nullptr;
    rc = VlThreadStart(&worker, name, JobExecutorThread, kWorkerStackBytes, p, callerValue,
                       static_cast<uint32_t>(workerPriority), static_cast<uint32_t>(workerMaxBase));
    {
        Locked guard(p);
        p->worker = worker;
    }
    // The work pad stays with the executor when the thread fails to start; Destroy frees it.
    if (rc < 0) return rc;
    return VlThreadSlotPeriodSet(worker, kWorkerSlotPeriod);
}

// ---- Adding and running ----

int32_t VlJobsExecutorAdd(VlJobsExecutor* p, VlJob* pJob)
{
    if (p == nullptr || pJob == nullptr) return VL_ERR_NULL_HANDLE;
    VlThreadRecord* worker = nullptr;
    uint8_t synchronous = 0;
    {
        Locked guard(p);
        if (pJob->type >= VL_JOB_TYPES) {
            // No handler can exist for it and the worker could never take it.
            pJob->state.store(VL_JOB_STATE_FREE);
            return VL_ERR_RANGE;
        }
        // Checked under the same lock as the insertion below, so two posters cannot both claim the
        // last slot.
        if (p->count >= p->capacity || p->tail >= p->capacity) {
            pJob->state.store(VL_JOB_STATE_FREE);
            return VL_ERR_FULL;
        }
        // Counted up only once the job is accepted, so a refused job uses no id.
        p->lastId += 1;
        pJob->id = p->lastId;
        p->pQueue[p->tail] = pJob;
        p->tail = (p->tail + 1) % p->capacity;
        p->count += 1;
        worker = p->worker;
        synchronous = p->synchronous;
    }
    // Signalled after the guard has ended, so the woken worker does not run straight into a lock
    // still held here.
    if (synchronous == 0 && worker != nullptr) VlThreadEventSignal(worker);
    return VL_OK;
}

int32_t VlJobsExecutorRunNextJob(VlJobsExecutor* p)
{
    if (p == nullptr) return VL_ERR_NULL_HANDLE;
    VlThreadRecord* worker = nullptr;
    {
        Locked guard(p);
        worker = p->worker;
    }
    return RunNext(p, worker);
}

// ---- Removing and cancelling ----

int32_t VlJobsExecutorRemove(VlJobsExecutor* p, int32_t jobId)
{
    if (p == nullptr) return VL_ERR_NULL_HANDLE;
    Locked guard(p);
    for (uint32_t i = 0; i < p->capacity; ++i) {
        VlJob* pJob = p->pQueue[i];
        if (pJob == nullptr || pJob->id != jobId) continue;
        if (pJob->state.load() == VL_JOB_STATE_RUNNING) {
            pJob->cancel.store(1);
            return VL_ERR_FAILED;
        }
        pJob->state.store(VL_JOB_STATE_FREE);
        // count has to drop before FixHoles, which takes zero as the sign to reset the whole ring.
        if (p->count != 0) p->count -= 1;
        FixHoles(p);
        return VL_OK;
    }
    return VL_ERR_NOT_FOUND;
}

int32_t VlJobsExecutorRemoveJobs(VlJobsExecutor* p, uint8_t state)
{
    if (p == nullptr) return VL_ERR_NULL_HANDLE;
    Locked guard(p);
    RemoveInState(p, state);
    return VL_OK;
}

int32_t VlJobsExecutorSearchAndRemove(VlJobsExecutor* p, uint8_t state, int32_t* pRemovedId)
{
    if (p == nullptr) return VL_ERR_NULL_HANDLE;
    if (pRemovedId == nullptr) return VL_ERR_ARGUMENT;
    *pRemovedId = -1;
    Locked guard(p);
    if (p->count == 0) return VL_OK;
    // tail is the next free slot, so the newest job sits one before it; adding the capacity first
    // keeps the unsigned result from going below zero. Tail 0 with capacity 4 gives slot 3.
    const uint32_t newest = (p->tail + p->capacity - 1) % p->capacity;
    VlJob* pJob = p->pQueue[newest];
    // Finding nothing suitable is not an error: the caller sees VL_OK and an id of -1.
    if (pJob == nullptr || pJob->state.load() != state || state == VL_JOB_STATE_RUNNING) return VL_OK;
    pJob->state.store(VL_JOB_STATE_FREE);
    if (p->count != 0) p->count -= 1;
    FixHoles(p);
    *pRemovedId = pJob->id;
    return VL_OK;
}

int32_t VlJobsExecutorCancelJobs(VlJobsExecutor* p, uint8_t type)
{
    if (p == nullptr) return VL_ERR_NULL_HANDLE;
    Locked guard(p);
    Cancel(p, false, type);
    return VL_OK;
}

int32_t VlJobExecutorCancelAllJobs(VlJobsExecutor* p)
{
    if (p == nullptr) return VL_ERR_NULL_HANDLE;
    Locked guard(p);
    Cancel(p, true, 0);
    return VL_OK;
}

// ---- Waiting ----

int32_t VlJobsExecutorWaitForJobs(VlJobsExecutor* p, uint8_t waitType, uint8_t cancelType)
{
    if (p == nullptr) return VL_ERR_NULL_HANDLE;
    if (cancelType != VL_JOB_TYPE_NONE) VlJobsExecutorCancelJobs(p, cancelType);
    if (waitType == VL_JOB_TYPE_NONE) return VL_OK;
    // A handler waiting on its own type cannot succeed, because its job stays running until it
    // returns; such a call lasts until the limit.
    return WaitUntil(p, [waitType](const VlJobsExecutor* e) { return CountLive(e, false, waitType) == 0; });
}

int32_t VlJobsExecutorValidateAllJobsInQ(VlJobsExecutor* p, uint8_t cancelType)
{
    if (p == nullptr) return VL_ERR_NULL_HANDLE;
    // Integer division rounds down: capacity 8 gives 5, so a sixth live job triggers the wait.
    // Capacity 1 gives 0, which means waiting for an empty ring.
    const uint32_t limit = (2 * p->capacity) / 3;
    {
        Locked guard(p);
        if (CountLive(p, true, 0) <= limit) return VL_OK;
        if (cancelType != VL_JOB_TYPE_NONE) Cancel(p, false, cancelType);
    }
    return WaitUntil(p, [limit](const VlJobsExecutor* e) { return CountLive(e, true, 0) <= limit; });
}

int32_t VlJobsExecutorSetOwner(VlJobsExecutor* p, int32_t owner, uint8_t* pChanged)
{
    if (p == nullptr) return VL_ERR_NULL_HANDLE;
    bool changed = false;
    bool wait = false;
    {
        Locked guard(p);
        changed = p->owner != owner;
        if (changed && p->count != 0) {
            // Removal and cancelling share one lock hold, so the worker cannot start a queued job
            // of the old owner in between.
            RemoveInState(p, VL_JOB_STATE_QUEUED);
            Cancel(p, true, 0);
            wait = true;
        }
    }
    if (pChanged != nullptr) *pChanged = changed ? 1 : 0;
    int32_t rc = VL_OK;
    // Waits without the lock, which the worker needs to finish its job. Jobs added meanwhile count
    // too and can prolong the wait.
    if (wait) rc = WaitUntil(p, [](const VlJobsExecutor* e) { return CountLive(e, true, 0) == 0; });
    Locked guard(p);
    p->owner = owner;
    return rc;
}

// ---- Queries ----

int32_t VlJobsExecutorGetNumJobInQ(VlJobsExecutor* p, uint32_t* pCount)
{
    if (p == nullptr) return VL_ERR_NULL_HANDLE;
    if (pCount == nullptr) return VL_ERR_ARGUMENT;
    *pCount = CountOf(p);
    return VL_OK;
}

int32_t VlJobsExecutorIsEmpty(VlJobsExecutor* p)
{
    if (p == nullptr) return 1;
    return CountOf(p) == 0 ? 1 : 0;
}

int32_t VlJobsExecutorGetLastJobsId(VlJobsExecutor* p, int32_t* pId)
{
    if (p == nullptr) return VL_ERR_NULL_HANDLE;
    if (pId == nullptr) return VL_ERR_ARGUMENT;
    // The id is not reset when the ring empties, so it may belong to a job that has already run or
    // been removed.
    Locked guard(p);
    *pId = p->lastId;
    return VL_OK;
}

int32_t VlJobsExecutorThreadHandlerGet(VlJobsExecutor* p, VlThreadRecord** ppThread)
{
    if (p == nullptr) return VL_ERR_NULL_HANDLE;
    if (ppThread == nullptr) return VL_ERR_ARGUMENT;
    // The executor keeps ownership of the thread record: Destroy clears this field and ends the
    // thread.
    Locked guard(p);
    *ppThread = p->worker;
    return VL_OK;
}

int32_t VlJobsExecutorSetPriority(VlJobsExecutor* p)
{
    return p == nullptr ? VL_ERR_NULL_HANDLE : VL_OK;
}

int32_t VlJobsExecutorStop(VlJobsExecutor* p)
{
    return p == nullptr ? VL_ERR_NULL_HANDLE : VL_OK;
}

// ---- Destroy ----

int32_t VlJobsExecutorDestroy(VlJobsExecutor** ppExecutor)
{
    if (ppExecutor == nullptr || *ppExecutor == nullptr) return VL_ERR_NULL_HANDLE;
    VlJobsExecutor* p = *ppExecutor;

    VlThreadRecord* worker = nullptr;
    {
        Locked guard(p);
        worker = p->worker;
        // Cleared before the thread is destroyed, so a later Add finds no worker to signal.
        p->worker = nullptr;
    }
    if (worker != nullptr && VlThreadDestroy(&worker) == VL_ERR_TIMEOUT) {
        // The worker is still inside a handler with this ring and work pad: it
        // gets the executor and frees it as it leaves, unless it already left.
        Locked guard(p);
        if (p->workerDone == 0) {
            p->orphaned = 1;
            *ppExecutor = nullptr;
            return VL_ERR_TIMEOUT;
        }
    }
    FreeExecutor(p);
    *ppExecutor = nullptr;
    return VL_OK;
}
