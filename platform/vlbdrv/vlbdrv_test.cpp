// The stand-in on its own, through its system-call side only.
#include "platform/vlbdrv/vlbdrv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/vlbdrv/chip_decode.h"
#include "platform/vlbdrv/vlbdrv_kernel.h"
#include "sim/scenario.h"
#include "sim/strip.h"

namespace {

class Vlbdrv : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vlbdrv-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/dev/vlbdrv";
        std::string error;
        ASSERT_TRUE(VlbdrvInstall(path_, VlbdrvOptions{}, &error)) << error;
        fd_ = vlbdrv_sys_open(path_.c_str(), O_RDWR);
        ASSERT_GT(fd_, 0);
    }
    void TearDown() override
    {
        vlbdrv_sys_close(fd_);
        VlbdrvRemove();
        std::string cmd = dir_ + "/dev";
        rmdir(cmd.c_str());
        rmdir(dir_.c_str());
    }
    // One request: six words in, the 644-byte reply out; the driver status.
    int32_t Request(uint32_t command, std::vector<uint32_t> words, uint8_t* reply = nullptr)
    {
        uint8_t buf[644] = {};
        words.resize(6);
        std::memcpy(buf, words.data(), 24);
        EXPECT_EQ(vlbdrv_sys_ioctl(fd_, command, buf, sizeof buf), 0);
        if (reply != nullptr) std::memcpy(reply, buf, sizeof buf);
        int32_t status = 0;
        std::memcpy(&status, buf, 4);
        return status;
    }
    uint32_t ReadReg(uint32_t address)
    {
        uint8_t reply[644];
        Request(32, {address}, reply);
        uint32_t v = 0;
        std::memcpy(&v, reply + 220, 4);
        return v;
    }
    std::string dir_, path_;
    int fd_ = -1;
};

TEST_F(Vlbdrv, OnlyTheInstalledPathOpens)
{
    errno = 0;
    EXPECT_EQ(vlbdrv_sys_open((dir_ + "/dev/other").c_str(), O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    uint8_t buf[644] = {};
    EXPECT_EQ(vlbdrv_sys_ioctl(12345, 7, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(vlbdrv_sys_ioctl(fd_, 3, buf, sizeof buf), -1);  // WRITE is no request of this driver
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(Vlbdrv, CounterLatchVersionAndUnknownAddresses)
{
    EXPECT_EQ(ReadReg(0x044), 0x02001B00u);
    EXPECT_EQ(Request(33, {0x038, 0}), 0);
    const uint64_t t = uint64_t{ReadReg(0x03C)} << 32 | ReadReg(0x038);
    EXPECT_GE(t, uint64_t{1} << 30);
    EXPECT_LT(t, uint64_t{1} << 45);
    EXPECT_EQ(Request(32, {0xFFE}), -1);
    EXPECT_EQ(Request(33, {0x044, 1}), -1);  // read-only
}

TEST_F(Vlbdrv, DecodersFollowTheRegisterDescriptions)
{
    // G1 and G2 from the all-ones state: the first ten chips are ones for G1
    for (int i = 0; i < 10; ++i) EXPECT_EQ(VlbdrvG1Chip(i), 1);
    // PRN 1, code phase 0: G1 at chip 0, G2 at chip 1023 - 5
    uint32_t g1 = 0, g2 = 0;
    for (int j = 0; j < 10; ++j) {
        g1 = g1 << 1 | static_cast<uint32_t>(VlbdrvG1Chip(j));
        g2 = g2 << 1 | static_cast<uint32_t>(VlbdrvG2Chip(1018 + j));
    }
    int prn = 0;
    double phase = -1;
    ASSERT_TRUE(VlbdrvDecodeGold(g2 | g1 << 10, &prn, &phase));
    EXPECT_EQ(prn, 1);
    EXPECT_EQ(phase, 0.0);
    ASSERT_TRUE(VlbdrvDecodeGold(g2 | g1 << 10 | 1u << 20, &prn, &phase));
    EXPECT_EQ(phase, 1022.5);                         // half a chip before chip 0
    EXPECT_FALSE(VlbdrvDecodeGold(0, &prn, &phase));  // the all-zero state is no sequence's
    int period = 0, offset = 0;
    VlbdrvDecodeMigration(0x80000000u | 9u << 16 | 384u, &period, &offset);
    EXPECT_EQ(period, 385);
    EXPECT_EQ(offset, 9);
    EXPECT_EQ(VlbdrvAgcShift(1), 4);
    EXPECT_EQ(VlbdrvAgcShift(2), 3);
    EXPECT_EQ(VlbdrvAgcShift(4), 3);
    uint32_t w[2] = {0, 0};
    VlbdrvNormSet(w, 10, 5);
    EXPECT_EQ(w[0], 0x40000000u);
    EXPECT_EQ(w[1], 1u);
    EXPECT_EQ(VlbdrvNormGet(w, 10), 5);
}

// The chip's millisecond is what the engine programs into the cycles-in-ms
// word: programmed with the receiver's own drift, a second of blocks spans a
// second of GPS time, though the counter runs fast by that drift.
TEST(VlbdrvClock, TheChipsMillisecondFollowsTheProgrammedDrift)
{
    struct Case {
        double programmedPpm;  // written as the engine writes it; NAN: a raw word
        uint32_t word;
        double trueDriftPpm;  // the counter's own drift
        double wantTrueS;     // GPS seconds in 1000 of the chip's ms
    };
    const Case cases[] = {
        {1.5, 0, 1.5, 1.0},
        {-0.3, 0, -0.3, 1.0},
        {0.0, 0, 1.5, 1.0 / 1.0000015},
        {NAN, 0, 1.5, 1.0 / 1.0000015},           // never written: nominal
        {NAN, 4000000000u, 0.0, 1.0},             // no crystal is that far off
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.programmedPpm);
        const uint32_t word = std::isnan(c.programmedPpm)
                                  ? c.word
                                  : static_cast<uint32_t>(std::floor(16368000.0 * (1 + c.programmedPpm * 1e-6) * 10 + 0.5));
        const double ticks = 1000.0 * VlbdrvTicksPerMs(word);
        EXPECT_NEAR(ticks / (16368000.0 * (1 + c.trueDriftPpm * 1e-6)), c.wantTrueS, 1e-8);  // the word resolves 6 ppb
    }
}

// The replicas run on from block to block: on a chip programmed with the
// receiver's drift, a block starts off a whole millisecond of receiver time
// and each satellite must stay in the gate it was aimed at, block after
// block, as the sky's own signal model has it.
TEST(VlbdrvClock, ASatelliteStaysInItsGateFromBlockToBlock)
{
    sim::SimScenario sc;
    sim::SimWorld world;
    std::string error;
    ASSERT_TRUE(sim::SimScenarioParse("start = 2400 200000\nposition = 35 139 50\nclock_drift = 1.5\n", "", sc, error));
    ASSERT_TRUE(sim::SimWorldMake(sc, world, error)) << error;
    const double t0 = 10.0;
    const std::vector<sim::SimSatTruth> sky = sim::SimTruthAt(world, t0, nullptr);
    ASSERT_FALSE(sky.empty());
    const double ticksPerMs = VlbdrvTicksPerMs(static_cast<uint32_t>(std::floor(16368000.0 * (1 + 1.5e-6) * 10 + 0.5)));
    constexpr int kBlockMs = 1000, kGates = 15, kAimedGate = 7;
    for (const sim::SimSatTruth& s : sky) {
        SCOPED_TRACE(s.prn);
        // Aimed as the engine aims: the signal in the middle gate, the window
        // moving half a chip every period the carrier gives.
        const int period = static_cast<int>(std::lround(1.57542e9 / (2046.0 * s.doppler)));
        const double aimed = std::fmod(s.codePhase + 0.5 * kAimedGate, 1023.0);
        for (int block = 0; block < 5; ++block) {
            const int blockStartMs = block * kBlockMs;
            sim::SimStripParams p;
            p.startRx = t0 + blockStartMs * ticksPerMs / 16368000.0;
            p.timeSamples = 10;
            p.spanMs = 2;
            p.gates = kGates;
            sim::SimStripChannel ch;
            ch.prn = s.prn;
            ch.carrierHz = s.doppler;
            ch.migrationPeriodMs = period;
            ch.migrationOffsetMs = blockStartMs;
            ch.windowChips = VlbdrvBlockReplicaChips(aimed, period, 0, blockStartMs, ticksPerMs);
            p.channels.push_back(ch);
            std::vector<std::complex<double>> out;
            ASSERT_TRUE(sim::SimStripSignal(world, p, 0, out, error)) << error;
            int best = -1;
            double most = 0.0;
            for (int g = 0; g < kGates; ++g) {
                double power = 0.0;
                for (int k = 0; k < p.timeSamples; ++k) power += std::norm(out[static_cast<size_t>(k * kGates + g)]);
                if (power > most) most = power, best = g;
            }
            EXPECT_NEAR(best, kAimedGate, 1) << "block " << block;
        }
    }
}

// The gain leaves a strong satellite's gate unclipped: the rms of noise and
// signal stays at or below 16 LSB, and the strongest samples below the
// level the correlation counts as overflow (100 LSB).
TEST(VlbdrvAgc, TheGainMakesRoomForTheSignal)
{
    struct Case {
        int spanMs;
        double cn0;
        int shift;  // hand-worked: the largest s with rms x 2^s <= 16
    };
    const Case cases[] = {
        {1, 0.0, 4},   // noise alone: rms 1
        {2, 0.0, 3},   // rms 1.41
        {4, 0.0, 3},   // rms 2
        {1, 20.0, 3},  // 1 + 0.1: rms 1.05
        {1, 30.0, 3},  // 1 + 1: rms 1.41
        {2, 30.0, 2},  // 2 + 4: rms 2.45
        {1, 45.0, 1},  // 1 + 31.6: rms 5.71
        {2, 45.0, 0},  // 2 + 126.5: rms 11.3
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cn0);
        EXPECT_EQ(VlbdrvAgcShift(c.spanMs, c.cn0), c.shift) << c.spanMs;
    }
    for (int span : {1, 2, 4}) {
        for (double cn0 = 20.0; cn0 <= 50.0; cn0 += 1.0) {
            const double amplitude = span * std::sqrt(2.0 * std::pow(10.0, cn0 / 10.0) * 1e-3);
            const double peak = (amplitude + 3.0 * std::sqrt(span)) * std::ldexp(1.0, VlbdrvAgcShift(span, cn0));
            EXPECT_LT(peak, 100.0) << span << " " << cn0;
        }
    }
}

// A strip captured in blocks is one capture: each block's window starts where
// the moves of the blocks before it left it, as the unblocked strip has it.
TEST(VlbdrvBlocks, LaterBlocksStartWhereTheMigrationLeftTheWindow)
{
    struct Case {
        double window;
        int period, offset, blockStart;
        double want;  // hand-worked: half a chip per multiple of the period passed
    };
    const Case cases[] = {
        {100.0, 314, 0, 0, 100.0},       // the first block starts at the programmed window
        {100.0, 314, 0, 1024, 98.5},     // 3 moves, earlier for a positive period
        {100.0, -314, 0, 1024, 101.5},   // later for a negative one
        {100.0, 314, 300, 1024, 98.0},   // the clock at 300: moves at 314, 628, 942, 1256
        {100.0, 32767, 0, 4096, 100.0},  // no migration
        {0.5, 200, 0, 1000, 1021.0},     // 5 moves wrap below chip 0
        {1022.5, -200, 0, 1000, 2.0},    // and above 1023
        {100.0, 314, -100, 1024, 98.5},  // a clock from -100: moves at 0, 314 and 628
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blockStart);
        SCOPED_TRACE(c.period);
        EXPECT_NEAR(VlbdrvBlockWindowChips(c.window, c.period, c.offset, c.blockStart), c.want, 1e-9);
    }
    // Against the simulator's own gate positions of the whole strip.
    for (int period : {-1060, -314, 272, 683}) {
        for (int offset : {0, 37, -50}) {
            sim::SimStripChannel whole;
            whole.windowChips = 193.0;
            whole.migrationPeriodMs = period;
            whole.migrationOffsetMs = offset;
            for (int block = 0; block < 5; ++block) {
                const int start = block * 1024;
                EXPECT_NEAR(VlbdrvBlockWindowChips(193.0, period, offset, start),
                            sim::SimStripGateChips(whole, 2, start / 2, 0), 1e-9)
                    << period << " " << offset << " " << block;
            }
        }
    }
}

TEST_F(Vlbdrv, BufferBelowFourGigabytesAndBusyUntilFreed)
{
    EXPECT_EQ(vlbdrv_sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0), MAP_FAILED);
    ASSERT_EQ(Request(30, {65536}), 0);
    EXPECT_EQ(Request(30, {65536}), -2);
    void* p = vlbdrv_sys_mmap(nullptr, 65536, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    ASSERT_NE(p, MAP_FAILED);
    EXPECT_LT(reinterpret_cast<uintptr_t>(p) + 65536, uintptr_t{1} << 32);
    EXPECT_EQ(vlbdrv_sys_munmap(p, 65536), 0);
    EXPECT_EQ(Request(31, {65536}), 0);
    EXPECT_EQ(Request(31, {65536}), -1);
}

// Requests from several threads at once, while one waits and another
// cancels: the driver serves them all (run under ThreadSanitizer too).
TEST_F(Vlbdrv, ConcurrentRequestsAndCancel)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            int fd = vlbdrv_sys_open(path_.c_str(), O_RDWR);
            while (!stop.load()) {
                uint8_t buf[644] = {};
                const uint32_t latch[6] = {0x038, 0};
                std::memcpy(buf, latch, sizeof latch);
                vlbdrv_sys_ioctl(fd, 33, buf, sizeof buf);
                std::memcpy(buf, latch, sizeof latch);
                vlbdrv_sys_ioctl(fd, 32, buf, sizeof buf);
            }
            vlbdrv_sys_close(fd);
        });
    }
    struct Join {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        ~Join()
        {
            stop.store(true);
            for (std::thread& t : threads) t.join();
        }
    } join{stop, readers};
    ASSERT_EQ(Request(30, {65536}), 0);
    void* p = vlbdrv_sys_mmap(nullptr, 65536, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    ASSERT_NE(p, MAP_FAILED);
    // raw 2-bit capture of 100 ms, 50 ms ahead
    Request(33, {0x000, 1u | 1u << 9});  // 1024 samples per ms
    Request(33, {0x004, 1u << 8});       // snaps on
    Request(33, {0x038, 0});
    const uint64_t now = uint64_t{ReadReg(0x03C)} << 32 | ReadReg(0x038);
    const uint64_t start = now + 818400;
    Request(33, {0x024, static_cast<uint32_t>(start)});
    Request(33, {0x028, static_cast<uint32_t>(start >> 32)});
    ASSERT_EQ(Request(4, {51200, 0, 2, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)), 0, 0}), 0);
    int32_t waited = 0;
    std::thread waiter([&] { waited = Request(28, {2000, 0}); });
    ASSERT_TRUE(VlbdrvAwaitBlockedWait(5000));
    EXPECT_EQ(Request(29, {51200}), 0);
    waiter.join();
    EXPECT_EQ(waited, -104);
    vlbdrv_sys_munmap(p, 65536);
}

// A cancel with a byte count below the armed length cuts the capture
// there: the blocks up to it are delivered, the next wait ends with -104;
// with no count the capture ends at once.
TEST_F(Vlbdrv, CancelWithAByteCountEndsTheCaptureAtIt)
{
    ASSERT_EQ(Request(30, {65536}), 0);
    void* p = vlbdrv_sys_mmap(nullptr, 65536, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    ASSERT_NE(p, MAP_FAILED);
    const auto address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
    Request(33, {0x000, 1u | 1u << 9});  // raw 2-bit, 1024 samples per ms: 512 bytes a ms
    Request(33, {0x004, 1u << 8});
    auto arm = [&](uint32_t bytes, uint32_t blockBytes) {
        Request(33, {0x038, 0});
        const uint64_t now = uint64_t{ReadReg(0x03C)} << 32 | ReadReg(0x038);
        const uint64_t start = now + 163680;  // 10 ms ahead
        Request(33, {0x024, static_cast<uint32_t>(start)});
        Request(33, {0x028, static_cast<uint32_t>(start >> 32)});
        return Request(4, {bytes, blockBytes, 2, address, 0, 0});
    };
    // 100 ms in blocks of 20 ms, cut after two blocks.
    ASSERT_EQ(arm(51200, 10240), 0);
    EXPECT_EQ(Request(29, {20480}), 0);
    uint8_t reply[644] = {};
    EXPECT_EQ(Request(28, {2000, 0}, reply), 0);
    EXPECT_EQ(Request(28, {2000, 1}, reply), 0);
    uint32_t delivered = 0;
    std::memcpy(&delivered, reply + 12, 4);
    EXPECT_EQ(delivered, 10240u);
    EXPECT_EQ(Request(28, {2000, 2}), -104);
    // Cut inside a block: that block ends at the cut.
    ASSERT_EQ(arm(51200, 10240), 0);
    EXPECT_EQ(Request(29, {15360}), 0);
    EXPECT_EQ(Request(28, {2000, 0}), 0);
    EXPECT_EQ(Request(28, {2000, 1}, reply), 0);
    std::memcpy(&delivered, reply + 12, 4);
    EXPECT_EQ(delivered, 5120u);
    EXPECT_EQ(Request(28, {2000, 2}), -104);
    // No count: the capture ends now.
    ASSERT_EQ(arm(51200, 10240), 0);
    EXPECT_EQ(Request(29, {0}), 0);
    EXPECT_NE(Request(28, {2000, 0}), 0);
    vlbdrv_sys_munmap(p, 65536);
}

// The daemon's chip (made by the open of a device node nobody installed)
// answers for days: it must not keep every request it was sent, while a
// chip a test installed does.
TEST_F(Vlbdrv, OnlyAnInstalledChipKeepsItsRequests)
{
    for (int i = 0; i < 100; ++i) ReadReg(0x0C8);
    EXPECT_EQ(VlbdrvTrace().size(), 100u);
    vlbdrv_sys_close(fd_);
    VlbdrvRemove();
    const int marker = open(path_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(marker, 0);
    close(marker);
    fd_ = vlbdrv_sys_open(path_.c_str(), O_RDWR);
    ASSERT_GT(fd_, 0);
    for (int i = 0; i < 10000; ++i) ReadReg(0x0C8);
    EXPECT_TRUE(VlbdrvTrace().empty());
}

}  // namespace
