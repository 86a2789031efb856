// Jobs executor: a bounded ring of job records run one at a time, in queue
// order, on one worker thread with one work pad sized for the most demanding
// job type. Jobs are not copied: the poster keeps each record (a VlJob header
// in front of its data) alive until the job has run or been removed. Uses
// memory, threads, locks and events; never allocates after start; every wait
// is bounded by the OS wait table.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/runtime/event.h"
#include "engine/runtime/lock.h"
#include "engine/runtime/thread.h"

constexpr uint32_t VL_JOB_TYPES = 21;     // types 0..20
constexpr uint8_t VL_JOB_TYPE_NONE = 20;  // "no type" in the wait and cancel calls

// Job states.
constexpr uint8_t VL_JOB_STATE_FREE = 0;    // done, removed or never queued
constexpr uint8_t VL_JOB_STATE_QUEUED = 2;  // the poster sets it before adding
constexpr uint8_t VL_JOB_STATE_RUNNING = 3;

// Header at the front of the poster's own job record. State and cancel flag
// are read by the poster and the handler while the executor changes them.
struct VlJob {
    int32_t id;                   // assigned by VlJobsExecutorAdd: 1, 2, 3 ... per executor
    uint8_t type;                 // 0..20
    int32_t priority;             // worker's priority level while this job runs
    std::atomic<uint8_t> state;   // VL_JOB_STATE_*
    std::atomic<uint8_t> cancel;  // 1: the handler should return early
};

// The handler's result is not used by the executor.
using VlJobHandler = int32_t (*)(void* context, VlJob* pJob, void* workPad, uint32_t workPadSize);
using VlJobProlog = int32_t (*)(void* context, VlThreadRecord* worker, int32_t jobPriority, uint32_t hookA,
                                uint32_t hookB);
using VlJobEpilog = int32_t (*)(void* context, VlThreadRecord* worker, uint32_t hookA, uint32_t hookB);

struct VlJobsExecutor {
    uint32_t count;  // entries between head and tail
    uint32_t capacity;
    VlJobHandler handlers[VL_JOB_TYPES];
    void* contexts[VL_JOB_TYPES];
    VlJob** pQueue;  // capacity entries, behind the record
    VlThreadRecord* worker;
    uint32_t head;  // next job to run
    uint32_t tail;  // next free position
    int32_t lastId;
    VlLockHandle lock;    // "JobExecutor": ring, indices, states
    VlEventHandle event;  // "JobExecutor": signalled after every job
    uint8_t waiters;
    void* workPad;
    uint32_t workPadSize;  // largest registered need (bytes)
    uint8_t synchronous;   // no worker thread
    int32_t owner;
    VlJobProlog prolog;
    VlJobEpilog epilog;
    uint32_t hookA[VL_JOB_TYPES];
    uint32_t hookB[VL_JOB_TYPES];
    uint32_t basePriority[VL_JOB_TYPES];
    int32_t workerPriority;  // restored after each job
    int32_t workerMaxBase;
    uint8_t workerDone;  // the worker has left its loop
    uint8_t orphaned;    // destroy gave up on the worker: it frees the executor
};

// Codes: -11 for a null executor throughout.
int32_t VlJobsExecutorCreate(VlJobsExecutor** ppExecutor, uint32_t capacity, VlJobProlog prolog, VlJobEpilog epilog);
// -11 for a null executor or context, -8 for a type above 20.
int32_t VlJobsExecutorSetHandler(VlJobsExecutor* pExecutor, uint8_t type, VlJobHandler handler, void* context,
                                 uint32_t workSize, uint32_t basePriority, uint32_t hookA, uint32_t hookB);
// Allocates the work pad (owner tag = name) and, unless synchronous, starts
// the worker thread name (stack 24576 bytes, not applied).
int32_t VlJobsExecutorStart(VlJobsExecutor* pExecutor, uint32_t callerValue, uint8_t synchronous, const char* name,
                            int32_t workerPriority, int32_t workerMaxBase);
// Queues a job in state 2 (id assigned). Full: -34 and state 0; a type above
// 20: -8 and state 0; null arguments -11.
int32_t VlJobsExecutorAdd(VlJobsExecutor* pExecutor, VlJob* pJob);
// Runs or skips the job at the head (the worker's step; synchronous executors
// are driven by calling it). 1 when the head moved, 0 when nothing was done,
// -8 when the indices are out of range.
int32_t VlJobsExecutorRunNextJob(VlJobsExecutor* pExecutor);
// A queued job is freed and taken out of the ring; a running one cannot be
// taken from its handler: it is cancelled instead and -3 returned. -9 when
// no job has that id.
int32_t VlJobsExecutorRemove(VlJobsExecutor* pExecutor, int32_t jobId);
// Frees every job in that state (running jobs are cancelled, not freed).
int32_t VlJobsExecutorRemoveJobs(VlJobsExecutor* pExecutor, uint8_t state);
// Removes the most recently added job when it is still in that state (and not
// running); *pRemovedId = its id, else -1.
int32_t VlJobsExecutorSearchAndRemove(VlJobsExecutor* pExecutor, uint8_t state, int32_t* pRemovedId);
int32_t VlJobsExecutorCancelJobs(VlJobsExecutor* pExecutor, uint8_t type);
int32_t VlJobExecutorCancelAllJobs(VlJobsExecutor* pExecutor);
// Cancels cancelType (unless 20), then waits until no job of waitType (unless
// 20) is queued or running; -15 when the jobs wait limit passes first.
int32_t VlJobsExecutorWaitForJobs(VlJobsExecutor* pExecutor, uint8_t waitType, uint8_t cancelType);
// Above two thirds of the capacity queued or running: cancels cancelType
// (unless 20) and waits until no more than two thirds remain (-15 as above).
int32_t VlJobsExecutorValidateAllJobsInQ(VlJobsExecutor* pExecutor, uint8_t cancelType);
// On a change of owner (*pChanged = 1): drops the queued jobs, cancels the
// running one and waits until none is left; stores the owner in every case.
int32_t VlJobsExecutorSetOwner(VlJobsExecutor* pExecutor, int32_t owner, uint8_t* pChanged);
int32_t VlJobsExecutorGetNumJobInQ(VlJobsExecutor* pExecutor, uint32_t* pCount);
// 1 when empty or null, else 0.
int32_t VlJobsExecutorIsEmpty(VlJobsExecutor* pExecutor);
int32_t VlJobsExecutorGetLastJobsId(VlJobsExecutor* pExecutor, int32_t* pId);
int32_t VlJobsExecutorThreadHandlerGet(VlJobsExecutor* pExecutor, VlThreadRecord** ppThread);
int32_t VlJobsExecutorSetPriority(VlJobsExecutor* pExecutor);
int32_t VlJobsExecutorStop(VlJobsExecutor* pExecutor);
// Stops the worker (thread stop wait), frees the work pad, releases waiters,
// destroys event and lock and frees the record. A worker still inside a job
// after the stop wait is handed the executor, which it frees when it ends:
// -15, handle nulled.
int32_t VlJobsExecutorDestroy(VlJobsExecutor** ppExecutor);
