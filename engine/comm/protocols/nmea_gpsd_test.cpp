// The engine's NMEA stream read by Debian's gpsd: fixes go through the
// output thread "OTPT" and the NMEA protocol to a TCP server interface on
// loopback; gpsd (started here for a bounded time, on loopback, with its own
// control socket) connects to it, and its JSON reports must give back the
// position, time and satellites that were sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/comm/interfaces/tcp_interface.h"
#include "engine/comm/protocols/nav_output.h"
#include "engine/comm/protocols/nmea_protocol.h"
#include "engine/runtime/status.h"
#include "engine/testing/device_root.h"

// POSIX has the program declare this itself; StartGpsd passes it on so that gpsd runs with the
// test's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// Degrees per radian. The fix record holds radians, so 47.3769 degrees is stored as 47.3769 /
// 57.2958 = 0.8269.
constexpr double kDeg = 57.29577951308232;
constexpr double kLatitude = 47.3769;  // degrees
constexpr double kLongitude = 8.5417;  // degrees
constexpr double kAltitude = 408.0;    // m
constexpr int8_t kLeapSeconds = 18;    // GPS - UTC since 2017

struct Satellite {
    uint8_t prn;
    int elevation;  // degrees
    int azimuth;    // degrees
    int snr;        // dB-Hz
};
// Two azimuths lie above 180 degrees, so the negative half of the signed azimuth word is exercised
// too.
const Satellite kSky[] = {{3, 45, 120, 40}, {7, 10, 300, 35}, {12, 67, 45, 42}, {19, 20, 200, 30}, {28, 30, 90, 38}};

// Fixes the NMEA protocol was given (UTC seconds of their time tags).
std::mutex gSentLock;
// Filled during sends and read by the test body while the output thread still runs, hence the lock
// on both sides.
std::vector<int64_t> gSentUtc;
// Attached to the same messages as the NMEA protocol, this notes the time tags before they become
// text, which gives the test an independent list to hold the sentences against.
int32_t NoteSend(VlCommObject*, VlCommMessageBundle* b)
{
    std::lock_guard<std::mutex> guard(gSentLock);
    for (uint32_t i = 0; i < b->count; ++i) {
        // A bundle can carry other messages, and the payload is a NavFixRecord only under this id.
        if (b->messages[i].id != VL_MSG_NAV_RESULT) continue;
        // Week 2000, second 0 gives 315964800 + 1209600000 - 18 = 1525564782, which is 23:59:42
        // UTC. The nanoseconds are left out because the output thread sends on whole seconds.
        const auto* f = static_cast<const NavFixRecord*>(b->messages[i].payload);
        // GPS epoch 1980-01-06 is 315964800 s after the Unix epoch.
        gSentUtc.push_back(315964800LL + f->time.week * 604800LL + f->time.seconds - kLeapSeconds);
    }
    return VL_OK;
}
int32_t Nothing(VlCommObject*, void*)
{
    return VL_OK;
}
int32_t NoDestroy(VlCommObject**)
{
    return VL_OK;
}
const VlCommClass kNoteClass = {
    .objectSize = sizeof(VlCommProtocol),
    .kind = VL_COMM_KIND_PROTOCOL,
    .Create = Nothing,
    .Destroy = NoDestroy,
    .Send = NoteSend,
};

// Binds to port 0 so that the kernel picks a port, then reads the number back and closes the
// socket. gpsd takes its port on the command line, so the number must be known before it starts.
uint16_t FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

// First number stored under the key, or NAN when the key is missing or its value is not a number.
// NAN equals nothing, so a report without "mode" fails the test for 3 by itself. The closing quote
// in the pattern keeps "alt" from matching "altMSL".
double Number(const std::string& json, const std::string& key)
{
    std::smatch m;
    if (!std::regex_search(json, m, std::regex("\"" + key + "\":(-?[0-9.]+)"))) return NAN;
    return std::stod(m[1]);
}

// Joins the whole path in one process: StoreFix fills the history, the output thread sends from it
// through the manager, and the NMEA protocol writes to the TCP server that gpsd reads. Only gpsd
// is a separate process.
class NmeaGpsd : public VlDeviceRootTest {
protected:
    void SetUp() override
    {
        VlDeviceRootTest::SetUp();
        // FAIL leaves SetUp here, yet TearDown still runs; that is why it checks the process, the
        // manager and the lock before releasing them.
        if (access("/usr/sbin/gpsd", X_OK) != 0) FAIL() << "gpsd is not installed (scripts/setup installs it)";
        // The leap seconds must be those NoteSend subtracts, or sentence times and noted times
        // would differ.
        VlTimeUtcGpsSet(VlUtcGpsTime{.week = 2000, .leapSeconds = kLeapSeconds});
        VlCommNmeaHoldStateReset();
        ASSERT_EQ(VlCommCreate(&mgr_, nullptr), VL_OK);
        ASSERT_EQ(VlCommCreateObjectFromClass(mgr_, "NMEA", "NMEA", &VlCommProtocolNmeaObject, nullptr), VL_OK);
        ASSERT_EQ(VlCommCreateObjectFromClass(mgr_, "NOTE", "NOTE", &kNoteClass, nullptr), VL_OK);
        ASSERT_EQ(VlCommCreateObject(mgr_, "T", "TCP", nullptr), VL_OK);
        // Port 0 lets the kernel choose; EnginePort reads the result once the server is bound.
        ASSERT_EQ(Set("T", "PORT", "0"), VL_OK);
        ASSERT_EQ(Set("T", "SERVER", "TRUE"), VL_OK);
        ASSERT_EQ(VlCommAttachInterface(mgr_, "NMEA", "T"), VL_OK);
        for (const char* p : {"NMEA", "NOTE"}) {
            ASSERT_EQ(VlCommAttachOutgoingMessage(mgr_, VL_MSG_NAV_RESULT, p, VL_MSG_CLASS_DATA), VL_OK);
            ASSERT_EQ(VlCommAttachOutgoingMessage(mgr_, VL_MSG_SAT_INFO_RESULT, p, VL_MSG_CLASS_DATA), VL_OK);
        }
        ASSERT_EQ(VlCommStart(mgr_), VL_OK);
        ASSERT_EQ(VlLockCreate(&lock_, "SharedResults"), VL_OK);
        // Defaults go in first, then the parts the caller owns. No engine or services are set: the
        // history alone feeds the thread.
        VlNavOutputInit(&out_);
        out_.commMgr = mgr_;
        out_.sharedResults = lock_;
        out_.history = history_.data();
    }
    void TearDown() override
    {
        // The check matters: kill with process 0 would signal the test's own process group.
        // waitpid then reaps the child.
        if (gpsd_ > 0) {
            kill(gpsd_, SIGTERM);
            waitpid(gpsd_, nullptr, 0);
        }
        // The thread uses the manager and the lock, so it has to end before either is destroyed.
        VlNavOutputThreadStop(&out_);
        if (mgr_ != nullptr) VlCommDestroy(&mgr_);
        if (lock_ != nullptr) VlLockDestroy(&lock_);
        VlTimeUtcGpsSet(VlUtcGpsTime{});
        VlDeviceRootTest::TearDown();
    }
    int32_t Set(const char* object, const char* key, const char* value)
    {
        VlVariant text{};
        text.type = VL_VARIANT_TEXT;
        text.value.text = value;
        return VlCommSetParam(mgr_, object, key, &text);
    }
    // Polls up to 500 times at 10 ms, about 5 s, for the server to bind. Returns 0 if it never
    // does, which the test checks.
    uint16_t EnginePort()
    {
        auto* tcp = reinterpret_cast<VlCommTcpInterface*>(VlCommFindObject(mgr_, "T"));
        for (int i = 0; i < 500 && tcp->boundPort.load() == 0; ++i) std::this_thread::sleep_for(10ms);
        return static_cast<uint16_t>(tcp->boundPort.load());
    }
    // -N keeps gpsd in the foreground, so the spawned process is the one TearDown ends. -n makes
    // it read the source before any client asks, and -b keeps it from writing to the engine. The
    // strings are named locals because argv only points into them.
    void StartGpsd(uint16_t gpsdPort, uint16_t enginePort)
    {
        const std::string port = std::to_string(gpsdPort);
        const std::string control = DeviceRoot().Root() + "/gpsd.sock";
        const std::string source = "tcp://127.0.0.1:" + std::to_string(enginePort);
        const char* argv[] = {"/usr/sbin/gpsd", "-N",           "-n",   "-b", "-S", port.c_str(), "-F",
                              control.c_str(),  source.c_str(), nullptr};
        ASSERT_EQ(posix_spawn(&gpsd_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    }
    // A result as the engine core stores it: the current second, 0.3 s in.
    void StoreFix()
    {
        AgpsTime now{};
        VlTimeSystemGet(&now);
        // The output thread reads and prunes the history concurrently, so the index and the entry
        // change under one hold of the lock.
        VlLockGuardable l{lock_};
        std::lock_guard<VlLockGuardable> guard(l);
        // An index of 30 would lie past the array; starting again at 0 gives up the older entries.
        if (out_.fillIndex >= static_cast<int8_t>(VL_NAV_HISTORY_ENTRIES)) out_.fillIndex = 0;
        NavInfoHistoryEntry& e = history_[out_.fillIndex++];
        // Clearing the entry also leaves the velocity at zero, so moving the fix 0.7 s on to the
        // next whole second does not move the position the test expects.
        e = NavInfoHistoryEntry{};
        e.fix.status = 0;
        e.fix.time = AgpsTime{.week = now.week, .seconds = now.seconds, .nanoseconds = 300000000};
        e.fix.latitude = kLatitude / kDeg;
        e.fix.longitude = kLongitude / kDeg;
        e.fix.altitude = kAltitude;
        e.fix.satsUsed = 5;
        for (uint32_t i = 0; i < 5; ++i) e.fix.usedPrns[i] = kSky[i].prn;
        // All five used satellites are also in the list below, so the output thread replaces these
        // DOPs with those of the satellites' directions.
        e.fix.pdop = 1.8;
        e.fix.hdop = 1.1;
        e.fix.vdop = 1.4;
        e.systemTime = now;
        e.satellites.count = 5;
        e.measurements.count = 5;
        // At this length the SNR is reported as measured; a short integration such as 512 ms would
        // have a correction added.
        e.measurements.integrationMs = 1000;
        for (uint32_t i = 0; i < 5; ++i) {
            AgpsAidingEntry& a = e.satellites.entries[i];
            a.prn = kSky[i].prn;
            // Angle words rounded up, so the output thread's cut gives the degrees back.
            a.elevation = static_cast<uint16_t>(std::ceil(kSky[i].elevation * 65535.0 / 90));
            // Azimuth words are signed, so 300 degrees becomes -60, or -10922.5 as a word. It is
            // stepped away from zero to -10923, which reads back as -60.003 and is cut to -60.
            // Adding 1 to the floor also moves exact words: 120 degrees is 21845 and becomes
            // 21846.
            const int az = kSky[i].azimuth > 180 ? kSky[i].azimuth - 360 : kSky[i].azimuth;
            const double word = az * 32767.5 / 180;
            // The signed cast comes first because converting a negative double straight to an
            // unsigned type is undefined.
            a.azimuth =
                static_cast<uint16_t>(static_cast<int16_t>(az >= 0 ? std::floor(word) + 1 : std::ceil(word) - 1));
            e.measurements.measurements[i].prn = kSky[i].prn;
            e.measurements.measurements[i].snr = static_cast<float>(kSky[i].snr);
        }
    }

    VlCommMgr* mgr_ = nullptr;
    VlLockHandle lock_ = nullptr;
    std::array<NavInfoHistoryEntry, VL_NAV_HISTORY_ENTRIES> history_{};
    VlNavOutput out_{};
    // 0 until StartGpsd has spawned the process.
    pid_t gpsd_ = 0;
};

// gpsd beside a second reader of the engine's port: both are served, and
// the second gets every position sentence.
TEST_F(NmeaGpsd, ReportsThePositionTimeAndSatellitesSent)
{
    const uint16_t enginePort = EnginePort();
    ASSERT_NE(enginePort, 0);
    const int other = socket(AF_INET, SOCK_STREAM, 0);
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(enginePort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    auto* tcp = reinterpret_cast<VlCommTcpInterface*>(VlCommFindObject(mgr_, "T"));
    // connect can return before the server has accepted the client, and a fix sent in between
    // would not reach it. The output thread therefore starts only after the count shows this
    // reader.
    for (int i = 0; i < 500 && VlCommTcpClientCount(tcp) == 0; ++i) std::this_thread::sleep_for(10ms);
    std::string otherGot;
    // Appends what has arrived until waitMs passes with nothing new; 0 only drains. It stops on a
    // closed connection, which poll would otherwise report as readable forever.
    auto readOther = [&](int waitMs) {
        pollfd p{.fd = other, .events = POLLIN, .revents = 0};
        char buffer[4096];
        while (poll(&p, 1, waitMs) > 0) {
            const ssize_t n = recv(other, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            otherGot.append(buffer, static_cast<size_t>(n));
        }
    };
    const uint16_t gpsdPort = FreePort();
    StartGpsd(gpsdPort, enginePort);
    ASSERT_EQ(VlNavOutputThreadStart(&out_), VL_OK);

    // A client of gpsd: watch in JSON until a 3D fix and a sky report came.
    int fd = -1;
    const auto end = std::chrono::steady_clock::now() + 30s;
    std::string json, tpv, sky;
    auto nextFix = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end && (tpv.empty() || sky.empty())) {
        if (std::chrono::steady_clock::now() >= nextFix) {
            StoreFix();
            VlThreadEventSignal(out_.thread);
            // Counted from the planned time, not from now, so a slow pass does not stretch the
            // one-second rhythm.
            nextFix += 1s;
        }
        if (fd < 0) {
            fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(gpsdPort);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // gpsd may not be listening yet. Each try uses a new socket, and going round the loop
            // keeps the fixes coming meanwhile.
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(fd);
                fd = -1;
                std::this_thread::sleep_for(50ms);
                continue;
            }
            const std::string watch = "?WATCH={\"enable\":true,\"json\":true};\n";
            // With MSG_NOSIGNAL a closed peer gives an error instead of a SIGPIPE that would end
            // the test program.
            send(fd, watch.data(), watch.size(), MSG_NOSIGNAL);
        }
        readOther(0);
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        // The 100 ms limit brings the loop back in time for the next fix even when gpsd is silent.
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        json.append(buffer, static_cast<size_t>(n));
        size_t line;
        // TCP keeps no message borders: a read may hold several reports or part of one. Only whole
        // lines are taken, and the rest waits in json for the next read.
        while ((line = json.find('\n')) != std::string::npos) {
            const std::string report = json.substr(0, line);
            json.erase(0, line + 1);
            if (report.find("\"class\":\"TPV\"") != std::string::npos && Number(report, "mode") == 3) tpv = report;
            if (report.find("\"class\":\"SKY\"") != std::string::npos &&
                report.find("\"satellites\"") != std::string::npos) {
                sky = report;
            }
        }
    }
    if (fd >= 0) close(fd);
    // The last sentences may still be on their way, so this reads until half a second passes
    // without data.
    readOther(500);
    close(other);
    ASSERT_FALSE(tpv.empty()) << "no 3D fix from gpsd";
    {
        std::lock_guard<std::mutex> guard(gSentLock);
        ASSERT_FALSE(gSentUtc.empty());
        for (const int64_t utc : gSentUtc) {
            const std::time_t t = static_cast<std::time_t>(utc);
            std::tm cal{};
            gmtime_r(&t, &cal);
            // Six digits and the terminating zero need 7 bytes.
            char hhmmss[8];
            std::strftime(hhmmss, sizeof hhmmss, "%H%M%S", &cal);
            EXPECT_NE(otherGot.find(std::string("$GPRMC,") + hhmmss), std::string::npos) << hhmmss;
        }
    }
    ASSERT_FALSE(sky.empty()) << "no satellites from gpsd";

    // NMEA carries minutes to 1e-4: 2e-6 degrees.
    EXPECT_NEAR(Number(tpv, "lat"), kLatitude, 2e-6);
    EXPECT_NEAR(Number(tpv, "lon"), kLongitude, 2e-6);
    // Depending on its release, gpsd names the height above mean sea level "altMSL" or "alt".
    const double msl = std::isnan(Number(tpv, "altMSL")) ? Number(tpv, "alt") : Number(tpv, "altMSL");
    EXPECT_NEAR(msl, kAltitude, 0.05);

    std::smatch m;
    ASSERT_TRUE(std::regex_search(tpv, m, std::regex("\"time\":\"([0-9-]+)T([0-9:]+)(\\.[0-9]*)?Z\"")));
    std::tm cal{};
    ASSERT_NE(strptime((m[1].str() + " " + m[2].str()).c_str(), "%Y-%m-%d %H:%M:%S", &cal), nullptr);
    // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
    const int64_t reported = timegm(&cal);
    {
        std::lock_guard<std::mutex> guard(gSentLock);
        // Several fixes may have gone out before gpsd's report was read, so its time may match any
        // second sent.
        EXPECT_NE(std::find(gSentUtc.begin(), gSentUtc.end(), reported), gSentUtc.end()) << tpv;
    }

    for (const Satellite& s : kSky) {
        SCOPED_TRACE(static_cast<int>(s.prn));
        const std::regex entry("\\{\"PRN\":" + std::to_string(s.prn) +
                               ",\"el\":([0-9.]+),\"az\":([0-9.]+),\"ss\":([0-9.]+)");
        ASSERT_TRUE(std::regex_search(sky, m, entry)) << sky;
        // Exact comparison works because the sky table holds whole degrees and StoreFix picks
        // words that cut back to them.
        EXPECT_EQ(std::stod(m[1]), s.elevation);
        EXPECT_EQ(std::stod(m[2]), s.azimuth);
        EXPECT_EQ(std::stod(m[3]), s.snr);
    }
}

}  // namespace
