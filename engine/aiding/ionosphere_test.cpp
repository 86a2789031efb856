#include "engine/aiding/ionosphere.h"

#include <gtest/gtest.h>

#include <cstring>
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
static_assert(std::is_same_v<decltype(&VlAidingIonosphereIsRequired), VlAdmCheckFn>);
static_assert(std::is_same_v<decltype(&VlAidingIonosphereIsExpired), VlAdmCheckFn>);

// The record of the golden files (see testdata/collection_fixtures.py).
VlAgpsIonosphere Golden()
{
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

bool Same(const VlAgpsIonosphere& a, const VlAgpsIonosphere& b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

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
    for (const char* fixture : {"ionosphere_le.vl", "ionosphere_be.vl"}) {
        Put(fixture);
        VlAgpsIonosphere iono{};
        ASSERT_EQ(VlAidingIonosphereLoad(&iono, kPath, VL_AIDING_FORMAT_VL_BINARY), VL_OK) << fixture;
        EXPECT_TRUE(Same(iono, Golden())) << fixture;
    }
    const VlAgpsIonosphere iono = Golden();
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
        EXPECT_LT(VlAidingIonosphereLoad(&iono, kPath, VL_AIDING_FORMAT_VL_BINARY), 0) << fixture;
        EXPECT_TRUE(Same(iono, Sentinel())) << fixture;
    }
}

TEST_F(IonosphereFiles, RawAndTextFormatsAreNotSupported)
{
    VlAgpsIonosphere iono = Sentinel();
    EXPECT_EQ(VlAidingIonosphereSave(&iono, kPath, VL_AIDING_FORMAT_RAW_BINARY), VL_ERR_NOT_SUPPORTED);
    EXPECT_FALSE(DeviceRoot().Exists(kPath));
    EXPECT_EQ(VlAidingIonosphereSave(&iono, kPath, VL_AIDING_FORMAT_SEM), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlAidingIonosphereLoad(&iono, kPath, VL_AIDING_FORMAT_TEXT), VL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(iono.week, 0);
    EXPECT_EQ(VlAidingIonosphereLoad(&iono, kPath, VL_AIDING_FORMAT_YUMA), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlAidingIonosphereLoad(nullptr, kPath, VL_AIDING_FORMAT_VL_BINARY), VL_ERR_ARGUMENT);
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
    EXPECT_EQ(VlAidingIonosphereLoadFromBuf(&kept, Bytes(image), 26), VL_ERR_FAILED);
    EXPECT_EQ(VlAidingIonosphereLoadFromBuf(&kept, Bytes(image), 10), VL_ERR_BINARY_HEADER);
    EXPECT_TRUE(Same(kept, Sentinel()));
    length = 20;
    EXPECT_EQ(VlAidingIonosphereSaveToBuf(&iono, buffer, &length), VL_ERR_FAILED);
}

TEST(IonosphereScale, CoefficientsTakeTheirBroadcastScaleFactors)
{
    VlAgpsIonosphere iono = Golden();
    iono.beta0 = -1;
    IonosphereParams p{};
    ASSERT_EQ(IonosphereParamsScale(&iono, &p), VL_OK);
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
    if (path.empty()) GTEST_SKIP() << "shared broadcast file absent";
    VlRinexNavHeader header;
    ASSERT_TRUE(VlRinexNavRead(path, &header, nullptr));
    ASSERT_TRUE(header.hasIon);
    const double alphaScale[4] = {0x1p-30, 0x1p-27, 0x1p-24, 0x1p-24};
    const double betaScale[4] = {0x1p11, 0x1p14, 0x1p16, 0x1p16};
    int8_t bytes[8];
    for (int i = 0; i < 4; ++i) {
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
    ASSERT_EQ(VlAidingIonosphereSaveToBuf(&iono, image, &length), VL_OK);
    VlAgpsIonosphere back{};
    ASSERT_EQ(VlAidingIonosphereLoadFromBuf(&back, image, length), VL_OK);
    IonosphereParams p{};
    ASSERT_EQ(IonosphereParamsScale(&back, &p), VL_OK);
    const double alphas[4] = {p.alpha0, p.alpha1, p.alpha2, p.alpha3};
    const double betas[4] = {p.beta0, p.beta1, p.beta2, p.beta3};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(alphas[i], header.ionAlpha[i], alphaScale[i]) << i;
        EXPECT_NEAR(betas[i], header.ionBeta[i], betaScale[i]) << i;
    }
}

TEST(IonosphereCallbacks, SetRefusesWeekZeroAndLeavesTheBuffer)
{
    VlAgpsIonosphere iono = Sentinel();
    VlAgpsIonosphere source = Golden();
    source.week = 0;
    uint8_t changed = 1;
    EXPECT_EQ(VlAidingIonosphereSet(&iono, 1, &source, nullptr, 0, &changed), VL_ERR_AIDING_REFUSED);
    EXPECT_EQ(changed, 0);
    EXPECT_TRUE(Same(iono, Sentinel()));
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
    source.week = 2190 % 256;  // WN_t as the page decoder gives it
    uint8_t changed = 0;
    EXPECT_EQ(VlAidingIonosphereSet(&iono, 2, &source, nullptr, 0, &changed), VL_OK);
    EXPECT_EQ(iono.week, 2190);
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
    now.seconds += 7200;
    uint32_t flag = 9;
    ASSERT_EQ(VlAidingIonosphereIsRequired(&iono, &now, 7200, 0, &flag), VL_OK);
    EXPECT_EQ(flag, 0u);  // exactly at the period
    now.seconds += 1;
    ASSERT_EQ(VlAidingIonosphereIsRequired(&iono, &now, 7200, 0, &flag), VL_OK);
    EXPECT_EQ(flag, 1u);
    ASSERT_EQ(VlAidingIonosphereIsExpired(&iono, &now, 94348800, 0, &flag), VL_OK);
    EXPECT_EQ(flag, 0u);

    uint8_t valid = 0;
    EXPECT_EQ(VlAidingIonosphereIsValid(&iono, &now, 100000, &valid), VL_OK);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(VlAidingIonosphereIsValid(&iono, &now, 100, &valid), VL_ERR_AIDING_REFUSED);
    EXPECT_EQ(valid, 0);

    ASSERT_EQ(VlAidingIonosphereClear(&iono, 0), VL_OK);
    EXPECT_EQ(iono.week, 0);
    EXPECT_EQ(iono.beta3, 0);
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
    image[16] = 200;
    uint32_t seconds = 0;
    EXPECT_EQ(VlAidingUtcGpsDiffSecLoadFromBuf(&seconds, image, sizeof image), VL_OK);
    EXPECT_EQ(seconds, 200u);
    EXPECT_EQ(VlAidingUtcGpsDiffSecLoadFromBuf(&seconds, image, 16), VL_ERR_FAILED);
}

}  // namespace
