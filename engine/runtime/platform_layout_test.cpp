// What the fixed record layouts, file formats and vector kernels take for granted about the
// processor, checked on the program that actually runs: the phone's 32-bit ARM (hard-float EABI,
// NEON; run under qemu-user off the phone) and this machine's x86-64. A failure here means the
// build does not target what the code assumes, and every layout test after it proves nothing.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__ARM_NEON)
#include <arm_neon.h>
#endif
#if defined(__arm__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace {

struct TargetAbi {
    size_t pointerBytes;
    size_t longBytes;
    uint8_t elfClass;     // 1: 32-bit, 2: 64-bit
    uint16_t elfMachine;  // 40: ARM, 62: x86-64
};

#if defined(__arm__)
constexpr TargetAbi kTarget = {.pointerBytes = 4, .longBytes = 4, .elfClass = 1, .elfMachine = 40};
#elif defined(__x86_64__)
constexpr TargetAbi kTarget = {.pointerBytes = 8, .longBytes = 8, .elfClass = 2, .elfMachine = 62};
#endif

// ELF identification of the running program, read back from its file: the compiler's macros say
// what was asked for, the file says what was built and is being run.
struct ElfIdentity {
    uint8_t elfClass;
    uint8_t byteOrder;  // 1: little-endian
    uint16_t machine;
    uint32_t flags;
};

bool ReadOwnElfIdentity(ElfIdentity* pId)
{
    FILE* f = std::fopen("/proc/self/exe", "rb");
    if (f == nullptr) return false;
    uint8_t h[52] = {};  // ELF32 header size; ELF64 needs only the first 20 bytes here
    const size_t n = std::fread(h, 1, sizeof h, f);
    std::fclose(f);
    if (n < 20 || std::memcmp(h,
                              "\x7f"
                              "ELF",
                              4) != 0)
        return false;
    pId->elfClass = h[4];
    pId->byteOrder = h[5];
    pId->machine = static_cast<uint16_t>(h[18] | h[19] << 8);
    pId->flags = n >= 40 ? static_cast<uint32_t>(h[36] | h[37] << 8 | h[38] << 16 | uint32_t{h[39]} << 24) : 0;
    return true;
}

TEST(PlatformLayout, RunningProgramIsTheTargetsOwn)
{
#if defined(__arm__) || defined(__x86_64__)
    EXPECT_EQ(sizeof(void*), kTarget.pointerBytes);
    EXPECT_EQ(sizeof(uintptr_t), kTarget.pointerBytes);
    EXPECT_EQ(sizeof(size_t), kTarget.pointerBytes);
    EXPECT_EQ(sizeof(long), kTarget.longBytes);  // code keeping 64-bit values in long breaks on ARM
    ElfIdentity id{};
    ASSERT_TRUE(ReadOwnElfIdentity(&id)) << "cannot read /proc/self/exe";
    EXPECT_EQ(id.elfClass, kTarget.elfClass);
    EXPECT_EQ(id.byteOrder, 1);
    EXPECT_EQ(id.machine, kTarget.elfMachine);
#if defined(__arm__)
    constexpr uint32_t kEabiMask = 0xFF000000u;
    constexpr uint32_t kEabiVersion5 = 0x05000000u;
    constexpr uint32_t kFloatHard = 0x00000400u;  // floats passed in VFP registers
    EXPECT_EQ(id.flags & kEabiMask, kEabiVersion5);
    EXPECT_EQ(id.flags & kFloatHard, kFloatHard);
#endif
#else
    FAIL() << "built for a machine the engine does not target";
#endif
}

// Aiding files tagged "LE" and the status word are written in native order: the same bytes on
// the phone and here only because both are little-endian, doubles included (the old ARM FPA
// format stored the two halves of a double swapped).
TEST(PlatformLayout, IntegersAndDoublesAreLittleEndian)
{
    EXPECT_EQ(std::endian::native, std::endian::little);

    const uint32_t word = 0x11223344u;
    uint8_t wordBytes[4];
    std::memcpy(wordBytes, &word, sizeof word);
    const uint8_t wordExpected[4] = {0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(std::memcmp(wordBytes, wordExpected, 4), 0);

    const double one = 1.0;  // IEEE 754: 0x3FF0000000000000
    uint8_t doubleBytes[8];
    std::memcpy(doubleBytes, &one, sizeof one);
    const uint8_t doubleExpected[8] = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
    EXPECT_EQ(std::memcmp(doubleBytes, doubleExpected, 8), 0);
}

// Records without pointers are asserted to one published size on both builds. That holds only
// while 64-bit fields align to 8 bytes in records (the ARM EABI does, 32-bit x86 does not) and
// enums are int-sized (bare-metal ARM ABIs shrink them).
struct WordThenDouble {
    uint32_t word;
    double value;
};
struct ByteThenLongLong {
    uint8_t byte;
    int64_t value;
};
struct HalfThenWord {
    uint16_t half;
    uint32_t word;
};
enum SmallEnum { kSmallEnumA, kSmallEnumB };

TEST(PlatformLayout, RecordPaddingIsTheSameOnBothTargets)
{
    EXPECT_EQ(alignof(double), 8u);
    EXPECT_EQ(alignof(int64_t), 8u);
    EXPECT_EQ(offsetof(WordThenDouble, value), 8u);
    EXPECT_EQ(sizeof(WordThenDouble), 16u);
    EXPECT_EQ(offsetof(ByteThenLongLong, value), 8u);
    EXPECT_EQ(sizeof(ByteThenLongLong), 16u);
    EXPECT_EQ(sizeof(HalfThenWord), 8u);
    EXPECT_EQ(sizeof(SmallEnum), 4u);
    EXPECT_EQ(sizeof(bool), 1u);
    EXPECT_EQ(sizeof(float), 4u);
}

// Results must agree between the builds, so a*b+c is never fused into one rounding, whatever
// instructions the target offers. Here the product is exactly halfway between two numbers and
// rounds to 1: rounded first, the difference is 0; fused, it would be -2^-54 (-2^-26 for float).
TEST(PlatformLayout, MultiplyAddRoundsTheProductFirst)
{
    volatile double a = 1.0 + 0x1p-27;
    volatile double b = 1.0 - 0x1p-27;
    volatile double c = 1.0;
    const double d = a * b - c;
    EXPECT_EQ(d, 0.0);

    volatile float af = 1.0f + 0x1p-13f;
    volatile float bf = 1.0f - 0x1p-13f;
    volatile float cf = 1.0f;
    const float df = af * bf - cf;
    EXPECT_EQ(df, 0.0f);
}

#if defined(__arm__)
TEST(PlatformLayout, ArmBuildUsesNeonAndTheProcessorHasIt)
{
#if !defined(__ARM_NEON)
    ADD_FAILURE() << "built without NEON: the _neon kernels are left out";
#endif
#if !defined(__ARM_PCS_VFP)
    ADD_FAILURE() << "built for the soft-float calling convention";
#endif
    EXPECT_NE(getauxval(AT_HWCAP) & HWCAP_NEON, 0u);
}
#endif

#if defined(__ARM_NEON)
// ARMv7 NEON always flushes subnormal floats to zero, while the scalar unit (and x86) keeps them:
// a NEON kernel compared with its scalar reference must allow for inputs below FLT_MIN.
TEST(PlatformLayout, NeonFloatFlushesSubnormalsWhereScalarKeepsThem)
{
    volatile float tiny = FLT_MIN / 4;
    const float in[4] = {tiny, -tiny, FLT_MIN, 1.0f};
    float out[4];
    vst1q_f32(out, vmulq_f32(vld1q_f32(in), vdupq_n_f32(1.0f)));
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 0.0f);
    EXPECT_EQ(out[2], FLT_MIN);
    EXPECT_EQ(out[3], 1.0f);
    const float scalar = tiny * 1.0f;
    EXPECT_EQ(scalar, FLT_MIN / 4);
}
#endif

}  // namespace
