// The daemon as the process tests run it: the same VlDaemonMain, with the
// long waits shortened and a few test seams driven by the environment
// (the product's main reads none):
//   SKYTRACE_TEST_FAST=1             short polling, exit sleep and thread stop wait
//   SKYTRACE_TEST_END_THREAD=<name>  that engine thread returns at its next wake-up
//   SKYTRACE_TEST_COMMAND=<code>     the command is handed to the engine once it runs
//   SKYTRACE_TEST_SIGNAL_THREAD=<name>  SIGSEGV is sent to that thread once it runs
//   SKYTRACE_TEST_FAIL_THREADS=<n>   the n-th thread start and every later one fail
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "engine/core/commands.h"
#include "engine/core/daemon.h"
#include "engine/core/flow_manager.h"
#include "engine/core/service_threads.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/runtime/os/os_fault.h"
#include "engine/runtime/os/os_thread.h"
#include "engine/runtime/os/os_timing.h"
#include "engine/runtime/thread.h"

namespace {

// The kernel id of the engine thread of that name, from the thread table
// under its lock (destroyers take it too), or 0.
pid_t ThreadId(const std::string& name)
{
    pid_t tid = 0;
    VlOsThreadTableLock();
    for (auto& row : gThreadList) {
        VlThreadRecord* t = row.load();
        if (t != nullptr && name == t->name) tid = static_cast<pid_t>(t->runningId.load());
    }
    VlOsThreadTableUnlock();
    return tid;
}

// Waits until the engine runs its passes (the output thread is the last one started).
VlAgpsData* WaitRunning()
{
    for (int i = 0; i < 2000; ++i) {
        VlAgpsData* p = FmRunningRecord();
        if (p != nullptr) return p;
        usleep(5000);
    }
    return nullptr;
}

}  // namespace

int main()
{
    if (const char* fast = std::getenv("SKYTRACE_TEST_FAST"); fast != nullptr && fast[0] == '1') {
        gVlDaemonWaits = {.pollUs = 200000, .pollStepUs = 20000, .exitSleepUs = 100000, .stopWaitUs = 10000000};
        VlOsWaitSet(VL_OS_WAIT_THREAD_STOP_US, 3000000);
        VlOsWaitSet(VL_OS_WAIT_JOBS_LIMIT_US, 3000000);
    }
    if (const char* nth = std::getenv("SKYTRACE_TEST_FAIL_THREADS"); nth != nullptr) {
        VlOsFaultArm(VL_OS_FAULT_THREAD_CREATE, static_cast<uint32_t>(std::atoi(nth)), VL_OS_FAULT_PERSIST);
    }
    static std::string endThread;
    if (const char* name = std::getenv("SKYTRACE_TEST_END_THREAD"); name != nullptr) {
        endThread = name;
        gVlTestEndThreadName = endThread.c_str();
    }
    const char* command = std::getenv("SKYTRACE_TEST_COMMAND");
    const char* signalThread = std::getenv("SKYTRACE_TEST_SIGNAL_THREAD");
    if (command != nullptr || signalThread != nullptr) {
        const uint32_t code = command != nullptr ? static_cast<uint32_t>(std::atoi(command)) : 0;
        const std::string target = signalThread != nullptr ? signalThread : "";
        std::thread([code, target] {
            VlAgpsData* p = WaitRunning();
            if (p == nullptr) return;
            if (code != 0) VlAgpsHandleCommandCode(p, code);
            if (!target.empty()) {
                const pid_t tid = ThreadId(target);
                if (tid != 0) syscall(SYS_tgkill, getpid(), tid, SIGSEGV);
            }
        }).detach();
    }
    VlModesInstall();
    std::exit(VlDaemonMain());
}
