// SUPL client stand-in. A session is a thread that waits its delay and then
// delivers time, navigation model, location and end, in that order: the
// location comes after the time it is tagged with.
#include "platform/supl/supl_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

// The engine's exported delivery functions, with the layouts the client
// uses. Weak: a host without the engine simply gets no deliveries.
extern "C" {
// Passed by pointer to the engine, so the order and the type of the three fields are part of the
// interface.
struct SuplPosition {
    double latitude;
    double longitude;
    double altitude;
};
// An undefined weak function has a null address, which is what DeliverByCall tests before each
// call.
int VL_deliverAssistData_RefTime(const uint8_t* timeRecord) __attribute__((weak));
int VL_deliverAssistData_NavMdl(uint8_t* ephemerisCollection) __attribute__((weak));
int VL_deliverAssistData_RefLoc(const SuplPosition* position, const uint8_t* timeRecord) __attribute__((weak));
int VL_deliverAssistData_End(void) __attribute__((weak));
}

namespace {

constexpr double kEarthRadiusM = 6371000.0;
constexpr double kPi = 3.14159265358979323846;

// Guards the scenario, flags and counters below. Session takes it when it ends, so joining the
// thread while holding it would deadlock.
std::mutex gLock;
std::condition_variable gDone;
SuplStandinScenario gScenario{};
bool gEnabled = false;
// Set by the start call before the thread exists and cleared by the thread after its last
// delivery; gDone signals that change.
bool gRunning = false;
uint32_t gSessions = 0;
uint16_t gLastFlags = 0;
std::thread gSession;
char gServer[256] = "supl.local";
uint16_t gPort = 7275;

// Shifts put the low byte first whatever the byte order of the host: 0x1234 is stored as 34 12.
void Put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutDouble(uint8_t* p, double d)
{
    uint64_t v;
    memcpy(&v, &d, sizeof v);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// "T" body: week, two unread bytes, seconds, sub-second word, two more bytes.
void TimeRecord(const SuplStandinScenario& s, uint8_t out[14])
{
    // Zeroes the four bytes that no field covers: 2, 3, 12 and 13.
    memset(out, 0, 14);
    Put16(out, s.week);
    Put32(out + 4, s.seconds);
    Put32(out + 8, s.subSecond);
}

// Converts metres to an angle on a sphere: 1000 m north adds about 0.009 degrees. Longitude and
// altitude pass unchanged.
SuplPosition Position(const SuplStandinScenario& s)
{
    // The latitude is in degrees in the scenario; the error moves it north.
    return SuplPosition{s.latitude + s.errorNorthM / kEarthRadiusM * 180 / kPi, s.longitude, s.altitude};
}

// A write may take fewer bytes than asked, so it continues from where the last one stopped. An
// error or a zero-byte write ends it with false, leaving a record possibly cut short.
bool WriteAll(int fd, const uint8_t* bytes, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, bytes, n);
        if (w <= 0) return false;
        bytes += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void DeliverByFifo(const SuplStandinScenario& s)
{
    const char* root = getenv("SKYTRACE_ROOT");
    const std::string path = std::string(root != nullptr ? root : "") + "/data/vl/supl/s2efifo";
    // The engine holds the FIFO open for reading; without it nothing is sent.
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    // With O_NONBLOCK, opening a FIFO for writing fails at once when it has no reader, instead of
    // holding the session thread.
    if (fd < 0) return;
    fcntl(fd, F_SETFL, 0);  // whole records: blocking writes from here on
    // One buffer serves all four records; its size is that of the largest, the tag and the
    // 2019-byte image.
    uint8_t record[1 + 2019];
    record[0] = 'T';
    TimeRecord(s, record + 1);
    // 15 bytes are the tag and the 14-byte time body.
    WriteAll(fd, record, 15);
    record[0] = 'M';
    memcpy(record + 1, s.ephemeris, 2019);
    WriteAll(fd, record, 1 + 2019);
    const SuplPosition p = Position(s);
    record[0] = 'L';
    PutDouble(record + 1, p.latitude);
    PutDouble(record + 9, p.longitude);
    PutDouble(record + 17, p.altitude);
    // 25 bytes are the tag and three 8-byte doubles at offsets 1, 9 and 17.
    WriteAll(fd, record, 25);
    record[0] = 'E';
    WriteAll(fd, record, 1);
    close(fd);
}

// Takes the scenario by value because the navigation call wants a writable pointer: what the
// engine does to the image stays in this copy.
void DeliverByCall(SuplStandinScenario s)
{
    uint8_t time[14];
    TimeRecord(s, time);
    if (VL_deliverAssistData_RefTime != nullptr) VL_deliverAssistData_RefTime(time);
    if (VL_deliverAssistData_NavMdl != nullptr) VL_deliverAssistData_NavMdl(s.ephemeris);
    const SuplPosition p = Position(s);
    if (VL_deliverAssistData_RefLoc != nullptr) VL_deliverAssistData_RefLoc(&p, time);
    if (VL_deliverAssistData_End != nullptr) VL_deliverAssistData_End();
}

// Runs on the session thread with its own copy of the scenario and without gLock while it sleeps
// and delivers, so the query functions stay responsive.
void Session(SuplStandinScenario s)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(s.delayMs));
    if (s.delivery == SUPL_STANDIN_BY_FIFO) {
        DeliverByFifo(s);
    } else {
        DeliverByCall(s);
    }
    std::lock_guard<std::mutex> guard(gLock);
    gRunning = false;
    gDone.notify_all();
}

// Must be called without gLock. A thread never started, or already joined, is not joinable and is
// passed over.
void JoinSession()
{
    if (gSession.joinable()) gSession.join();
}

}  // namespace

extern "C" {

int supl_task_enable(void)
{
    std::lock_guard<std::mutex> guard(gLock);
    gEnabled = true;
    return 0;
}

// Waits for a running session to finish its deliveries before it clears the flag; the session is
// not cancelled.
int supl_task_disable(void)
{
    JoinSession();
    std::lock_guard<std::mutex> guard(gLock);
    gEnabled = false;
    return 0;
}

// Ignores the timeout and answers at once from the flags.
int supl_QBX_waitForSUPLMsgHandlerReady(uint16_t)
{
    std::lock_guard<std::mutex> guard(gLock);
    return gEnabled && gScenario.handlerNotReady == 0 ? 0 : -1;
}

int supl_QBX_chgVersion(uint8_t, uint8_t, uint8_t)
{
    return 0;
}

int supl_QBX_setH_SLP(char* fqdn, uint32_t, uint16_t port)
{
    std::lock_guard<std::mutex> guard(gLock);
    if (fqdn != nullptr) {
        strncpy(gServer, fqdn, sizeof gServer - 1);
        // strncpy adds no terminator when the name fills the 255 bytes it may copy.
        gServer[sizeof gServer - 1] = '\0';
    }
    gPort = port;
    return 0;
}

// Runs one session at a time. The flags are recorded before the checks, so supl_standin_last_flags
// also shows those of a refused start, while the session count does not include it.
int supl_QBX_startSISession(uint16_t flagAssistanceRequired, TVlSetQoP_t*)
{
    std::unique_lock<std::mutex> guard(gLock);
    gLastFlags = flagAssistanceRequired;
    if (!gEnabled || gScenario.failStart != 0 || gRunning) return -1;
    ++gSessions;
    gRunning = true;
    const SuplStandinScenario s = gScenario;
    guard.unlock();
    // The previous thread has cleared gRunning but may still need joining: assigning to a joinable
    // std::thread would terminate the program.
    JoinSession();
    gSession = std::thread(Session, s);
    return 0;
}

uint16_t supl_QBX_getSuplServerPort(void)
{
    std::lock_guard<std::mutex> guard(gLock);
    return gPort;
}

// Hands out the static buffer itself: the caller must not free it, and a later supl_QBX_setH_SLP
// changes its text.
char* supl_QBX_getFQDN_H_SLP(void)
{
    return gServer;
}

// Lets the current session finish, then replaces the scenario and restarts the count. Null
// restores an all-zero scenario; the last flags are kept.
void supl_standin_scenario_set(const SuplStandinScenario* scenario)
{
    JoinSession();
    std::lock_guard<std::mutex> guard(gLock);
    gScenario = scenario != nullptr ? *scenario : SuplStandinScenario{};
    gSessions = 0;
}

uint32_t supl_standin_sessions(void)
{
    std::lock_guard<std::mutex> guard(gLock);
    return gSessions;
}

uint16_t supl_standin_last_flags(void)
{
    std::lock_guard<std::mutex> guard(gLock);
    return gLastFlags;
}

int supl_standin_wait_session(uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> guard(gLock);
    // The predicate is checked under the lock, so a session that ended before the wait began is
    // not missed.
    const bool ended = gDone.wait_for(guard, std::chrono::milliseconds(timeoutMs), [] { return !gRunning; });
    guard.unlock();
    if (!ended) return -1;
    JoinSession();
    return 0;
}

}  // extern "C"
