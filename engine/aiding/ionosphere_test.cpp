/*
 * Checks that the ionosphere record loads, saves, scales and ages as its header promises. Nearly
 * all load tests compare against one golden record; refusal tests begin with a different sentinel
 * record and compare bytes afterwards, so a partial write shows. File tests put a fixture at a
 * device path and load it from there, while buffer tests hand the bytes straight to the reader.
 * Two tests use a real broadcast file and an independent RINEX reader as the reference. The
 * callback tests work directly on a record, and the one that sets the system time resets it at its
 * end.
 */
#include "engine/aiding/ionosphere.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/aiding/adm.h"
#include "engine/aiding/testing/fixtures.h"
#include "engine/aiding/testing/rinex_nav.h"
#include "engine/runtime/status.h"
#include "engine/testing/device_root.h"

namespace {

// The callbacks fit the manager's slots.
static_assert(std::is_same_v<decltype(&VlAidingIonosphereGetTime), VlAdmGetTimeFn>);
static_assert(std::is_same_v<decltype(&VlAidingIonosphereSet), VlAdmSetFn>);
static_assert(std::is_same_v<decltype(&VlAidingIonosphereClear), VlAdmClearFn>);
// The required and expired callbacks share one slot type, so these assertions cannot catch the two
// being swapped where they are registered.
static_assert(std::is_same_v<decltype(&VlAidingIonosphereIsRequired), VlAdmCheckFn>);
static_assert(std::is_same_v<decltype(&VlAidingIonosphereIsExpired), VlAdmCheckFn>);

// The record of the golden files (see testdata/collection_fixtures.py).
VlAgpsIonosphere Golden()
{
    // The values expose decoding slips: 2190 is 0x088E, so swapped week bytes show; toa 144 would
    // turn negative if read as signed; 127 and -128 are the limits of int8_t. As a time, toa 144
    // is 144 x 4096 = 589824 s.
    return VlAgpsIonosphere{.week = 2190,
                            .toa = 144,
                            .alpha0 = 12,
                            .alpha1 = -3,
                            .alpha2 = -60,
                            .alpha3 = 127,
                            .beta0 = 90,
                            .beta1 = -1,
                            .beta2 = -128,
                            .beta3 = 5,
                            .spare = 0};
}

// Differs from Golden() in every field but spare, so both a load that stored nothing and a refusal
// that stored something are visible.
VlAgpsIonosphere Sentinel()
{
    return VlAgpsIonosphere{.week = 2000,
                            .toa = 1,
                            .alpha0 = 1,
                            .alpha1 = 2,
                            .alpha2 = 3,
                            .alpha3 = 4,
                            .beta0 = 5,
                            .beta1 = 6,
                            .beta2 = 7,
                            .beta3 = 8,
                            .spare = 0};
}

// A byte compare works because the 12-byte record has no padding. It includes spare, so a loaded
// record equals Golden() only if spare is 0 too.
bool Same(const VlAgpsIonosphere& a, const VlAgpsIonosphere& b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

// The pointer borrows the string's storage: the string must outlive it and stay unmodified while
// it is in use.
const uint8_t* Bytes(const std::string& s)
{
    return reinterpret_cast<const uint8_t*>(s.data());
}

constexpr const char* kPath = "/data/vl/online/Ionosphere.vl";

class IonosphereFiles : public VlAidingFileTest {
protected:
    IonosphereFiles() : VlAidingFileTest(kPath) {}
};

TEST_F(IonosphereFiles, LoadsEitherByteOrderAndSavesTheGoldenFile)
{
    // Both fixtures hold the same record, so the reader has to take the byte order from the header
    // and not from the host.
    for (const char* fixture : {"ionosphere_le.vl", "ionosphere_be.vl"}) {
        Put(fixture);
        VlAgpsIonosphere iono{};
        ASSERT_EQ(VlAidingIonosphereLoad(&iono, kPath, VL_AIDING_FORMAT_VL_BINARY), VL_OK) << fixture;
        EXPECT_TRUE(Same(iono, Golden())) << fixture;
    }
    const VlAgpsIonosphere iono = Golden();
    // The path still holds the big-endian fixture from the last pass. The save must replace it
    // with the little-endian form, whatever order was loaded before.
    ASSERT_EQ(VlAidingIonosphereSave(&iono, kPath, VL_AIDING_FORMAT_VL_BINARY), VL_OK);
    std::string saved;
    ASSERT_TRUE(DeviceRoot().ReadFile(kPath, &saved));
    EXPECT_EQ(saved, VlAidingFixture("ionosphere_le.vl"));
}

TEST_F(IonosphereFiles, DamagedFilesLeaveTheRecordAsItWas)
{
    for (const char* fixture : {"ionosphere_truncated.vl", "ionosphere_bad_magic.vl"}) {
        Put(fixture);
        VlAgpsIonosphere iono = Sentinel();
        // Only the sign is checked, because the two kinds of damage need not give the same error
        // code.
        EXPECT_LT(VlAidingIonosphereLoad(&iono, kPath, VL_AIDING_FORMAT_VL_BINARY), 0) << fixture;
        EXPECT_TRUE(Same(iono, Sentinel())) << fixture;
    }
}

TEST_F(IonosphereFiles, RawAndTextSavesAreNotSupported)
{
    VlAgpsIonosphere iono = Sentinel();
    EXPECT_EQ(VlAidingIonosphereSave(&iono, kPath, VL_AIDING_FORMAT_RAW_BINARY), VL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(VlAidingIonosphereSave(&iono, kPath, VL_AIDING_FORMAT_TEXT), VL_ERR_NOT_SUPPORTED);
    // A refused save must not create the file either. This relies on the test never putting a
    // fixture at the path.
    EXPECT_FALSE(DeviceRoot().Exists(kPath));
    // A format outside 0, 1 and 2 is an argument error, unlike raw and text, which are known
    // formats that merely cannot be saved.
    EXPECT_EQ(VlAidingIonosphereSave(&iono, kPath, VL_AIDING_FORMAT_SEM), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlAidingIonosphereLoad(&iono, kPath, VL_AIDING_FORMAT_YUMA), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlAidingIonosphereLoad(nullptr, kPath, VL_AIDING_FORMAT_VL_BINARY), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlAidingIonosphereLoadRawBinary(&iono, nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlAidingIonosphereLoadText(nullptr, kPath), VL_ERR_ARGUMENT);
    // One compare covers the refused loads above, since they share this record.
    EXPECT_TRUE(Same(iono, Sentinel()));
}

// The raw and text fixtures are written by testdata/ionosphere_fixtures.py: the
// headerless body, and the golden record's broadcast values printed as a RINEX
// header prints them (four digits, so each must round to its nearest step).
TEST_F(IonosphereFiles, RawAndTextFilesGiveTheGoldenRecord)
{
    struct Case {
        const char* fixture;
        VlAidingLoadFormat format;
    };
    for (const Case& c :
         {Case{"ionosphere_raw.bin", VL_AIDING_FORMAT_RAW_BINARY}, Case{"ionosphere.txt", VL_AIDING_FORMAT_TEXT}}) {
        Put(c.fixture);
        // Starting from the sentinel rather than zeros proves that each field is overwritten by
        // the load.
        VlAgpsIonosphere iono = Sentinel();
        ASSERT_EQ(VlAidingIonosphereLoad(&iono, kPath, c.format), VL_OK) << c.fixture;
        EXPECT_TRUE(Same(iono, Golden())) << c.fixture;
    }
}

TEST_F(IonosphereFiles, ShortOrMalformedRawAndTextFilesLeaveTheRecordAsItWas)
{
    struct Case {
        const char* fixture;
        VlAidingLoadFormat format;
        int32_t result;
    };
    // The last row shows the order of the checks: 11 raw bytes cannot hold ten separated numbers,
    // yet the answer is the bad number and not the count, because the first token already fails to
    // parse.
    const Case cases[] = {
        {"ionosphere_raw_truncated.bin", VL_AIDING_FORMAT_RAW_BINARY, VL_ERR_FAILED},
        {"ionosphere_raw_long.bin", VL_AIDING_FORMAT_RAW_BINARY, VL_ERR_FAILED},
        {"ionosphere_le.vl", VL_AIDING_FORMAT_RAW_BINARY, VL_ERR_FAILED},  // a header is no raw body
        {"ionosphere_missing_value.txt", VL_AIDING_FORMAT_TEXT, VL_ERR_FAILED},
        {"ionosphere_bad_number.txt", VL_AIDING_FORMAT_TEXT, VL_ERR_BAD_NUMBER},
        {"ionosphere_overflow.txt", VL_AIDING_FORMAT_TEXT, VL_ERR_RANGE},
        {"ionosphere_raw.bin", VL_AIDING_FORMAT_TEXT, VL_ERR_BAD_NUMBER},
    };
    for (const Case& c : cases) {
        Put(c.fixture);
        VlAgpsIonosphere iono = Sentinel();
        EXPECT_EQ(VlAidingIonosphereLoad(&iono, kPath, c.format), c.result) << c.fixture;
        EXPECT_TRUE(Same(iono, Sentinel())) << c.fixture;
    }
    // A separate path is needed because kPath still holds the last fixture of the loop.
    constexpr const char* kMissing = "/data/vl/online/Missing.bin";
    VlAgpsIonosphere iono = Sentinel();
    EXPECT_EQ(VlAidingIonosphereLoad(&iono, kMissing, VL_AIDING_FORMAT_RAW_BINARY), VL_ERR_FILE_NOT_FOUND);
    EXPECT_LT(VlAidingIonosphereLoad(&iono, kMissing, VL_AIDING_FORMAT_TEXT), 0);
    EXPECT_TRUE(Same(iono, Sentinel()));
}

TEST(IonosphereText, RefusesWhatIsNotTenBroadcastValues)
{
    struct Case {
        const char* text;
        int32_t result;
    };
    // Each row breaks one rule, so the code identifies the check that fired. For the coefficient
    // limits, 1.2e-7 s is 128.8 steps and rounds to 129, above 127, and -264192 / 2048 is -129,
    // below -128. The row of zeros parses and fits, and is refused only because week 0 means no
    // data.
    const Case cases[] = {
        {"", VL_ERR_FAILED},
        {"2190 589824 0 0 0 0 0 0 0 0 0", VL_ERR_FAILED},  // eleven values
        {"2190 589825 0 0 0 0 0 0 0 0", VL_ERR_RANGE},     // not a whole 4096 s
        {"2190 1048576 0 0 0 0 0 0 0 0", VL_ERR_RANGE},    // toa 256
        {"2190.5 0 0 0 0 0 0 0 0 0", VL_ERR_RANGE},        // week not whole
        {"-1 0 0 0 0 0 0 0 0 0", VL_ERR_RANGE},            // week below 0
        {"0 0 0 0 0 0 0 0 0 0", VL_ERR_AIDING_REFUSED},    // no data
        {"2190 0 1.2e-7 0 0 0 0 0 0 0", VL_ERR_RANGE},     // alpha0 128.8 steps
        {"2190 0 0 0 0 0 -264192 0 0 0", VL_ERR_RANGE},    // beta0 -129 steps
        {"2190 0 0 0 0 0 1e 0 0 0", VL_ERR_BAD_NUMBER},    // exponent without digits
        {"2190 0 0 0 0 0 . 0 0 0", VL_ERR_BAD_NUMBER},     // no digit
        {"2190 0 0 0 0 0 1+ 0 0 0", VL_ERR_BAD_NUMBER},
    };
    for (const Case& c : cases) {
        VlAgpsIonosphere iono = Sentinel();
        // The length excludes the terminating zero, which would otherwise count as part of the
        // last token.
        EXPECT_EQ(VlAidingIonosphereLoadTextFromBuf(&iono, c.text, strlen(c.text)), c.result) << c.text;
        EXPECT_TRUE(Same(iono, Sentinel())) << c.text;
    }
}

TEST(IonosphereText, ValuesRoundToTheNearestStepInEitherExponentForm)
{
    // 2.5 steps of 2^-30 s round away from zero; 1.4 steps of 2^11 s round down.
    const char* text = "144 8192 2.3283064365386963e-9 -1.49E-08 5.96e-8 0 2867.2 -16384 0 65536";
    VlAgpsIonosphere iono = Sentinel();
    ASSERT_EQ(VlAidingIonosphereLoadTextFromBuf(&iono, text, strlen(text)), VL_OK);
    // No system time is set here, so the expected week comes from the helper instead of a literal.
    EXPECT_EQ(iono.week, VlAidingFullWeek(144, 256));  // modulo 256, as broadcast
    // 8192 s / 4096 s = 2.
    EXPECT_EQ(iono.toa, 2);
    // Rounding half to even would give 2 here, so this pins the direction of ties.
    EXPECT_EQ(iono.alpha0, 3);   // 2.5
    EXPECT_EQ(iono.alpha1, -2);  // -1.9998
    EXPECT_EQ(iono.alpha2, 1);   // 0.99992
    EXPECT_EQ(iono.alpha3, 0);
    EXPECT_EQ(iono.beta0, 1);  // 1.4
    EXPECT_EQ(iono.beta1, -1);
    EXPECT_EQ(iono.beta2, 0);
    EXPECT_EQ(iono.beta3, 1);
}

TEST(IonosphereRaw, OnlyElevenBytesOfAWeekThatIsSetAreTaken)
{
    const std::string raw = VlAidingFixture("ionosphere_raw.bin");
    // The sizes passed below rely on this: 10 is one byte short and 11 is exact.
    ASSERT_EQ(raw.size(), VL_IONOSPHERE_RAW_SIZE);
    VlAgpsIonosphere iono = Sentinel();
    // All 11 bytes are present in memory; only the stated size is short, so the reader must go by
    // the size.
    EXPECT_EQ(VlAidingIonosphereLoadRawBinaryFromBuf(&iono, Bytes(raw), 10), VL_ERR_FAILED);
    EXPECT_EQ(VlAidingIonosphereLoadRawBinaryFromBuf(&iono, Bytes(raw), 0), VL_ERR_FAILED);
    std::string zeroWeek = raw;
    // The week is the first two bytes, so both must be cleared to make it 0. The length stays
    // valid, which leaves the week as the only reason to refuse.
    zeroWeek[0] = zeroWeek[1] = 0;
    EXPECT_EQ(VlAidingIonosphereLoadRawBinaryFromBuf(&iono, Bytes(zeroWeek), 11), VL_ERR_AIDING_REFUSED);
    EXPECT_TRUE(Same(iono, Sentinel()));
    ASSERT_EQ(VlAidingIonosphereLoadRawBinaryFromBuf(&iono, Bytes(raw), 11), VL_OK);
    EXPECT_TRUE(Same(iono, Golden()));
}

TEST(IonosphereImage, RoundTripsInEitherByteOrderAndRefusesShortImages)
{
    for (const char* fixture : {"ionosphere_le.vl", "ionosphere_be.vl"}) {
        const std::string image = VlAidingFixture(fixture);
        VlAgpsIonosphere iono{};
        ASSERT_EQ(VlAidingIonosphereLoadFromBuf(&iono, Bytes(image), image.size()), VL_OK) << fixture;
        EXPECT_TRUE(Same(iono, Golden()));
    }
    uint8_t buffer[VL_IONOSPHERE_IMAGE_SIZE];
    uint32_t length = sizeof buffer;
    const VlAgpsIonosphere iono = Golden();
    ASSERT_EQ(VlAidingIonosphereSaveToBuf(&iono, buffer, &length), VL_OK);
    EXPECT_EQ(length, 27u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), VlAidingFixture("ionosphere_le.vl"));

    const std::string image = VlAidingFixture("ionosphere_le.vl");
    VlAgpsIonosphere kept = Sentinel();
    // 26 bytes hold the whole 16-byte header but only 10 of the 11 body bytes, so the body read
    // fails. With 10 bytes the header itself is cut, which has its own code.
    EXPECT_EQ(VlAidingIonosphereLoadFromBuf(&kept, Bytes(image), 26), VL_ERR_FAILED);
    EXPECT_EQ(VlAidingIonosphereLoadFromBuf(&kept, Bytes(image), 10), VL_ERR_BINARY_HEADER);
    EXPECT_TRUE(Same(kept, Sentinel()));
    // The length must be set again because the earlier save wrote 27 into it. 20 bytes have room
    // for the header but not for the body; 0 would not test this, as it means at least 27.
    length = 20;
    EXPECT_EQ(VlAidingIonosphereSaveToBuf(&iono, buffer, &length), VL_ERR_FAILED);
}

TEST(IonosphereScale, CoefficientsTakeTheirBroadcastScaleFactors)
{
    VlAgpsIonosphere iono = Golden();
    iono.beta0 = -1;
    IonosphereParams p{};
    ASSERT_EQ(IonosphereParamsScale(&iono, &p), VL_OK);
    // Exact comparison is sound here: a small integer times a power of two has an exact double
    // value.
    EXPECT_EQ(p.beta0, -2048.0);
    EXPECT_EQ(p.alpha0, 12 * 0x1p-30);
    EXPECT_EQ(p.alpha1, -3 * 0x1p-27);
    EXPECT_EQ(p.alpha3, 127 * 0x1p-24);
    EXPECT_EQ(p.beta2, -128 * 0x1p16);
    EXPECT_EQ(p.week, 2190);
    EXPECT_EQ(p.toa, 144);
    EXPECT_EQ(IonosphereParamsScale(nullptr, &p), VL_ERR_ARGUMENT);
}

// The broadcast coefficients of the real file survive the byte form.
TEST(IonosphereScale, RealBroadcastCoefficientsAreKeptWithinOneUnit)
{
    const std::string path = VlTestSharedFile("data/brdc0010.22n");
    if (path.empty()) FAIL() << "shared broadcast file absent";
    VlRinexNavHeader header;
    ASSERT_TRUE(VlRinexNavRead(path, &header, nullptr));
    ASSERT_TRUE(header.hasIon);
    const double alphaScale[4] = {0x1p-30, 0x1p-27, 0x1p-24, 0x1p-24};
    const double betaScale[4] = {0x1p11, 0x1p14, 0x1p16, 0x1p16};
    int8_t bytes[8];
    for (int i = 0; i < 4; ++i) {
        // The narrowing cast needs a quotient that rounds into -128..127; a larger one would wrap
        // and fail the compare at the end.
        bytes[i] = static_cast<int8_t>(std::lround(header.ionAlpha[i] / alphaScale[i]));
        bytes[4 + i] = static_cast<int8_t>(std::lround(header.ionBeta[i] / betaScale[i]));
    }
    VlAgpsIonosphere iono{.week = 2190,
                          .toa = 0,
                          .alpha0 = bytes[0],
                          .alpha1 = bytes[1],
                          .alpha2 = bytes[2],
                          .alpha3 = bytes[3],
                          .beta0 = bytes[4],
                          .beta1 = bytes[5],
                          .beta2 = bytes[6],
                          .beta3 = bytes[7],
                          .spare = 0};
    uint8_t image[VL_IONOSPHERE_IMAGE_SIZE];
    uint32_t length = sizeof image;
    // Going through the image puts the byte codec, and not just the scaling, between the file's
    // values and the final compare.
    ASSERT_EQ(VlAidingIonosphereSaveToBuf(&iono, image, &length), VL_OK);
    VlAgpsIonosphere back{};
    ASSERT_EQ(VlAidingIonosphereLoadFromBuf(&back, image, length), VL_OK);
    IonosphereParams p{};
    ASSERT_EQ(IonosphereParamsScale(&back, &p), VL_OK);
    const double alphas[4] = {p.alpha0, p.alpha1, p.alpha2, p.alpha3};
    const double betas[4] = {p.beta0, p.beta1, p.beta2, p.beta3};
    for (int i = 0; i < 4; ++i) {
        // Rounding loses at most half a step, so a tolerance of one full step leaves slack.
        EXPECT_NEAR(alphas[i], header.ionAlpha[i], alphaScale[i]) << i;
        EXPECT_NEAR(betas[i], header.ionBeta[i], betaScale[i]) << i;
    }
}

// The broadcast file's own ION ALPHA / ION BETA fields, as printed (FORTRAN D
// exponents), read by the text loader: each coefficient within half a step of
// the value the independent RINEX reader decodes.
TEST(IonosphereText, RealBroadcastHeaderFieldsLoadToTheirNearestSteps)
{
    const std::string path = VlTestSharedFile("data/brdc0010.22n");
    if (path.empty()) FAIL() << "shared broadcast file absent";
    VlRinexNavHeader header;
    ASSERT_TRUE(VlRinexNavRead(path, &header, nullptr));
    ASSERT_TRUE(header.hasIon);
    std::ifstream in(path);
    // The week and toa come first, so the four alpha and four beta values bring the count to the
    // required ten.
    std::string line, text = "2190 0";
    while (std::getline(in, line) && line.find("END OF HEADER") == std::string::npos) {
        // A RINEX header line has its data in the first 60 columns and its label after them. The
        // size test must come first, since compare throws when its start lies beyond the end. Text
        // is appended in file order, so the alpha line has to precede the beta line.
        if (line.size() >= 60 && (line.compare(60, 9, "ION ALPHA") == 0 || line.compare(60, 8, "ION BETA") == 0))
            text += " " + line.substr(0, 60);
    }
    VlAgpsIonosphere iono = Sentinel();
    ASSERT_EQ(VlAidingIonosphereLoadTextFromBuf(&iono, text.data(), text.size()), VL_OK) << text;
    IonosphereParams p{};
    ASSERT_EQ(IonosphereParamsScale(&iono, &p), VL_OK);
    const double alphas[4] = {p.alpha0, p.alpha1, p.alpha2, p.alpha3};
    const double betas[4] = {p.beta0, p.beta1, p.beta2, p.beta3};
    const double alphaScale[4] = {0x1p-30, 0x1p-27, 0x1p-24, 0x1p-24};
    const double betaScale[4] = {0x1p11, 0x1p14, 0x1p16, 0x1p16};
    for (int i = 0; i < 4; ++i) {
        // Half a step is the tightest bound that rounding to nearest meets; a loader that
        // truncated could miss by almost a full step.
        EXPECT_NEAR(alphas[i], header.ionAlpha[i], alphaScale[i] / 2) << i;
        EXPECT_NEAR(betas[i], header.ionBeta[i], betaScale[i] / 2) << i;
    }
}

TEST(IonosphereCallbacks, SetRefusesWeekZeroAndLeavesTheBuffer)
{
    VlAgpsIonosphere iono = Sentinel();
    VlAgpsIonosphere source = Golden();
    source.week = 0;
    // Preset to 1 so that the refusal is seen to clear it.
    uint8_t changed = 1;
    EXPECT_EQ(VlAidingIonosphereSet(&iono, 1, &source, nullptr, 0, &changed), VL_ERR_AIDING_REFUSED);
    EXPECT_EQ(changed, 0);
    EXPECT_TRUE(Same(iono, Sentinel()));
    // The source still has week 0, so this answer shows that the kind is checked before the week.
    EXPECT_EQ(VlAidingIonosphereSet(&iono, 3, &source, nullptr, 0, &changed), VL_ERR_NOT_SUPPORTED);
    source = Golden();
    EXPECT_EQ(VlAidingIonosphereSet(&iono, 2, &source, nullptr, 0, &changed), VL_OK);
    EXPECT_EQ(changed, 1);
    EXPECT_TRUE(Same(iono, Golden()));
}

TEST(IonosphereCallbacks, EightBitWeekIsStoredAsTheNearestFullWeek)
{
    AgpsTime t{};
    VlTimeSet(&t, 2190, 0, 0);
    ASSERT_EQ(VlTimeSystemSet(&t, 0), VL_OK);
    VlAgpsIonosphere iono{};
    VlAgpsIonosphere source = Golden();
    // 2190 % 256 is 142. Adding multiples of 256 gives 1934, 2190 or 2446, and the system week set
    // above makes 2190 the nearest.
    source.week = 2190 % 256;  // WN_t as the page decoder gives it
    uint8_t changed = 0;
    EXPECT_EQ(VlAidingIonosphereSet(&iono, 2, &source, nullptr, 0, &changed), VL_OK);
    EXPECT_EQ(iono.week, 2190);
    // The system time is shared runtime state; without the reset, later tests that resolve a short
    // week would depend on this one.
    VlTimeResetState();
}

TEST(IonosphereCallbacks, RequiredAndExpiredOnlyWhenPastTheirPeriods)
{
    VlAgpsIonosphere iono = Golden();  // time: week 2190, 144 x 4096 s
    AgpsTime t{};
    ASSERT_EQ(VlAidingIonosphereGetTime(&iono, &t), VL_OK);
    EXPECT_EQ(t.week, 2190);
    EXPECT_EQ(t.seconds, 144u * 4096u);

    AgpsTime now = t;
    // 589824 + 7200 = 597024 s is still below the 604800 s of a week, so the week number needs no
    // carry.
    now.seconds += 7200;
    // Neither 0 nor 1, so a callback that never writes its result is noticed.
    uint32_t flag = 9;
    ASSERT_EQ(VlAidingIonosphereIsRequired(&iono, &now, 7200, 0, &flag), VL_OK);
    EXPECT_EQ(flag, 0u);  // exactly at the period
    now.seconds += 1;
    ASSERT_EQ(VlAidingIonosphereIsRequired(&iono, &now, 7200, 0, &flag), VL_OK);
    EXPECT_EQ(flag, 1u);
    // The limit is 156 weeks in seconds, far above the record's age of 7201 s.
    ASSERT_EQ(VlAidingIonosphereIsExpired(&iono, &now, 94348800, 0, &flag), VL_OK);
    EXPECT_EQ(flag, 0u);

    uint8_t valid = 0;
    EXPECT_EQ(VlAidingIonosphereIsValid(&iono, &now, 100000, &valid), VL_OK);
    EXPECT_EQ(valid, 1);
    // The age of 7201 s exceeds 100 s. The answer comes both as the return code and in the flag,
    // and the two must agree.
    EXPECT_EQ(VlAidingIonosphereIsValid(&iono, &now, 100, &valid), VL_ERR_AIDING_REFUSED);
    EXPECT_EQ(valid, 0);

    // The satellite mask is 0 and the record is still cleared, so the mask does not limit the
    // clearing.
    ASSERT_EQ(VlAidingIonosphereClear(&iono, 0), VL_OK);
    EXPECT_EQ(iono.week, 0);
    EXPECT_EQ(iono.beta3, 0);
    // An empty record still gives VL_OK, so a caller has to look at week 0 to know there is no
    // time.
    ASSERT_EQ(VlAidingIonosphereGetTime(&iono, &t), VL_OK);
    EXPECT_EQ(t.week, 0);
}

TEST(UtcGpsDiff, ImageGivesTheOneByteDifference)
{
    uint8_t image[VL_UTC_GPS_DIFF_IMAGE_SIZE];
    VlBinaryDataFile header{};
    header.header.littleEndian = 1;
    uint32_t cursor = 0;
    ASSERT_EQ(VlBinaryBufHeaderWrite(&header, image, sizeof image, "UTCD", &cursor), VL_OK);
    // The header fills bytes 0 to 15, so the single body byte is at index 16. A value above 127
    // shows that it is read as unsigned.
    image[16] = 200;
    uint32_t seconds = 0;
    EXPECT_EQ(VlAidingUtcGpsDiffSecLoadFromBuf(&seconds, image, sizeof image), VL_OK);
    EXPECT_EQ(seconds, 200u);
    // 16 bytes are a complete header with no body, so the failure comes from the missing seconds
    // byte.
    EXPECT_EQ(VlAidingUtcGpsDiffSecLoadFromBuf(&seconds, image, 16), VL_ERR_FAILED);
}

}  // namespace
