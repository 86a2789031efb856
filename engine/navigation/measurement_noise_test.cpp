#include "engine/navigation/measurement_noise.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(FirstFixWeights, BySnrBandsWithRejectedRowsLeftOut)
{
    auto cov = std::make_unique<TrackKalmanCovariances>();
    cov->Rv = dmatrix2(8, 8, cov->storageRv.bytes);
    MzeroD(cov->Rv, 8, 8);
    cov->m = 8;
    TrackUtilData rows = {};
    const float snr[7] = {45.0f, 32.0f, 30.0f, 20.0f, 17.0f, 15.0f, 40.0f};
    for (int i = 0; i < 7; ++i) rows.entries[i].snr = snr[i];
    rows.usedCount = 7;
    const int16_t flags[7] = {0, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(SetR_FF(cov.get(), &rows, flags), 0);
    // sigma 7, 15 (32 is not above 32), -, 20, 40, 70, 7 metres.
    const double expected[7] = {1.0 / 49, 1.0 / 225, 1.0 / 400, 1.0 / 1600, 1.0 / 4900, 1.0 / 49, 0.0};
    for (int i = 0; i < 7; ++i) EXPECT_DOUBLE_EQ(cov->Rv[i + 1][i + 1], expected[i]) << i;
    EXPECT_NEAR(kFirstFixWeightWeak, 0.000204, 1e-6);
    EXPECT_EQ(cov->Rv[1][2], 0.0);
}

TEST(FirstFixWeights, RowsBeyondTheMatrixAreNotWritten)
{
    auto cov = std::make_unique<TrackKalmanCovariances>();
    cov->Rv = dmatrix2(3, 3, cov->storageRv.bytes);
    MzeroD(cov->Rv, 3, 3);
    cov->m = 2;
    TrackUtilData rows = {};
    rows.usedCount = 5;
    for (int i = 0; i < 5; ++i) rows.entries[i].snr = 40.0f;
    const int16_t flags[5] = {};
    SetR_FF(cov.get(), &rows, flags);
    EXPECT_EQ(cov->Rv[3][3], 0.0);
    EXPECT_EQ(cov->Rv[2][2], 1.0 / 49);
    cov->Rv = nullptr;
    EXPECT_EQ(SetR_FF(cov.get(), &rows, flags), -1);
}

}  // namespace
