/*
 * Checks the copy, pick, look-up, sort and clear operations on acquisition records. The records
 * come from one helper that derives the fields from the PRN, so a test can tell which record a
 * value came from and whether a slot kept its own fields. Targets are filled beforehand with
 * values the operation would not produce, which makes an unwanted write visible. The tests share
 * no state and can run in any order.
 */
#include "engine/acquisition/acq_records.h"

#include <gtest/gtest.h>

namespace {

SVDataCoarse Meas(uint8_t prn, float snr)
{
    SVDataCoarse m{};
    m.kind = 0;
    m.prn = prn;
    m.status = VL_MEASURE_FOUND;
    m.codePhase = 10.0f * prn;
    m.doppler = 100.0f * prn;
    m.snr = snr;
    // These values mark the slot: PRN 3 gets ranking words 103 and 203 and 60 ms, so a field that
    // moved or stayed by mistake shows up.
    m.rankWord1 = static_cast<int16_t>(prn + 100);
    m.rankWord2 = static_cast<int16_t>(prn + 200);
    m.integrationMs = static_cast<int16_t>(prn * 20);
    return m;
}

TEST(AcqRecords, CopyCarriesEveryField)
{
    SVDataCoarse src[2] = {Meas(3, 12.0f), Meas(4, 9.0f)};
    // The target starts zeroed, so only a non-zero kind proves that the kind byte is copied.
    src[1].kind = 1;
    SVDataCoarse dst[2]{};
    Copy_SVDataCoarse(src, dst, 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(dst[i].kind, src[i].kind);
        EXPECT_EQ(dst[i].prn, src[i].prn);
        EXPECT_EQ(dst[i].rankWord1, src[i].rankWord1);
        EXPECT_EQ(dst[i].rankWord2, src[i].rankWord2);
        EXPECT_EQ(dst[i].integrationMs, src[i].integrationMs);
        EXPECT_EQ(dst[i].snr, src[i].snr);
    }
    // A zero or negative count must copy nothing, so PRN 9 has to survive both calls.
    SVDataCoarse untouched = Meas(9, 1.0f);
    Copy_SVDataCoarse(src, &untouched, 0);
    Copy_SVDataCoarse(src, &untouched, -3);
    EXPECT_EQ(untouched.prn, 9);
}

TEST(AcqRecords, StrongerOfTwoWithTiesToTheFirst)
{
    struct Case {
        float a, b;
        int expectPrn;  // 0: destination unchanged
    } cases[] = {{12.0f, 9.0f, 1}, {9.0f, 12.0f, 2},  {7.0f, 7.0f, 1},
                 {0.0f, 0.0f, 0},  {-1.0f, -2.0f, 0}, {-1.0f, 3.0f, 2}};
    for (const Case& c : cases) {
        const SVDataCoarse a = Meas(1, c.a), b = Meas(2, c.b);
        // PRN 30 belongs to neither input, so finding it afterwards means the destination was not
        // written.
        SVDataCoarse dst = Meas(30, 1.0f);
        EXPECT_EQ(Compare_2_Measure_SNR(&a, &b, &dst), 0);
        EXPECT_EQ(dst.prn, c.expectPrn == 0 ? 30 : c.expectPrn) << c.a << " " << c.b;
    }
}

TEST(AcqRecords, LookUpTakesTheFirstMatchAndLeavesMissesAlone)
{
    // PRN 5 stands in slots 0 and 2, so the look-up must stop at the first.
    SVDataCoarse list[3] = {Meas(5, 1), Meas(6, 2), Meas(5, 3)};
    SVDataCoarse* found = nullptr;
    GetSatMeasurements(list, 3, 5, &found);
    EXPECT_EQ(found, &list[0]);
    // The pointer is preset to an address outside the list; it must survive an empty list and a
    // PRN that is absent.
    SVDataCoarse sentinel{};
    found = &sentinel;
    GetSatMeasurements(list, 0, 5, &found);
    EXPECT_EQ(found, &sentinel);
    GetSatMeasurements(list, 3, 7, &found);
    EXPECT_EQ(found, &sentinel);
}

TEST(AcqRecords, SortPutsTheStrongestFirstAndFindsTheWeakPart)
{
    // threshold 4 dB: the limit is 7.5 dB
    SVDataCoarse list[5] = {Meas(1, 6.0f), Meas(2, 20.0f), Meas(3, 7.4f), Meas(4, 11.0f), Meas(5, 7.6f)};
    SVDataCoarse scratch[5];
    int16_t index[5];
    float snrs[5];
    // With m = 4 the order is 20, 11, 7.6 and 7.4 dB; the 6 dB record is the one left out.
    sortRawResultsBySNR(5, 4.0f, 4, list, scratch, index, snrs);
    const uint8_t order[4] = {2, 4, 5, 3};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(list[i].prn, order[i]);
        EXPECT_EQ(list[i].codePhase, 10.0f * order[i]);
        // the slot's own integration length stays
        EXPECT_EQ(list[i].integrationMs, (i + 1) * 20);
    }
    EXPECT_EQ(list[4].prn, 5);  // beyond m: untouched
    EXPECT_EQ(index[0], 3);     // 7.4 dB is the first below 7.5

    SVDataCoarse strong[2] = {Meas(1, 9.0f), Meas(2, 30.0f)};
    sortRawResultsBySNR(2, 4.0f, 2, strong, scratch, index, snrs);
    EXPECT_EQ(index[0], -1);
    EXPECT_EQ(strong[0].prn, 2);

    // Both records lie below 7.5 dB, so the weak part starts at position 0.
    SVDataCoarse weak[2] = {Meas(1, 5.0f), Meas(2, 6.0f)};
    sortRawResultsBySNR(2, 4.0f, 2, weak, scratch, index, snrs);
    EXPECT_EQ(index[0], 0);

    // With m = 0 nothing moves and no weak position is reported, although 5 dB is below the limit.
    SVDataCoarse keep[2] = {Meas(1, 5.0f), Meas(2, 16.0f)};
    sortRawResultsBySNR(2, 4.0f, 0, keep, scratch, index, snrs);
    EXPECT_EQ(index[0], -1);
    EXPECT_EQ(keep[0].prn, 1);
}

TEST(AcqRecords, ResetClearsMeasurementFieldsOnly)
{
    SVDataCoarse list[VL_RAW_RESULTS_MAX];
    for (int i = 0; i < VL_RAW_RESULTS_MAX; ++i) {
        list[i] = Meas(static_cast<uint8_t>(i + 1), 10.0f);
        list[i].kind = 1;
    }
    VlAgpsMeasureReset(list, VL_RAW_RESULTS_MAX);
    for (int i = 0; i < VL_RAW_RESULTS_MAX; ++i) {
        EXPECT_EQ(list[i].prn, 0);
        EXPECT_EQ(list[i].status, 0);
        EXPECT_EQ(list[i].codePhase, 0.0f);
        EXPECT_EQ(list[i].doppler, 0.0f);
        EXPECT_EQ(list[i].snr, 0.0f);
        EXPECT_EQ(list[i].integrationMs, (i + 1) * 20);
        EXPECT_EQ(list[i].kind, 1);
        EXPECT_EQ(list[i].rankWord1, i + 101);
    }
}

}  // namespace
