/*
 * Checks the in-place heap sort, the index variant and the stock comparators against hand-worked
 * cases and std::sort. AdversarialInputs supplies shared integer vectors: the in-place test sorts
 * them directly, while the index test converts them to float and checks the result through the
 * returned permutation. Random data comes from generators with fixed seeds, so a failing input
 * recurs on the next run. Equal keys may come out in either order, so the checks compare keys,
 * never the original positions of ties.
 */
#include "engine/dsp/heap_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "engine/runtime/status.h"

namespace {

TEST(HeapSort, KnownExamples)
{
    double d[3] = {3.0, 1.0, 2.0};
    Gsl_heapsort(d, 3, sizeof(double), cmp_dbl);
    EXPECT_EQ(d[0], 1.0);
    EXPECT_EQ(d[1], 2.0);
    EXPECT_EQ(d[2], 3.0);
    int32_t i[2] = {2, 1};
    Gsl_heapsort(i, 2, 4, cmp_int);
    EXPECT_EQ(i[0], 1);
    EXPECT_EQ(i[1], 2);
    double one[1] = {5.0};
    Gsl_heapsort(one, 1, sizeof(double), cmp_dbl);
    EXPECT_EQ(one[0], 5.0);
    // A null pointer is acceptable here because a count below 2 returns before the data is
    // touched.
    Gsl_heapsort(nullptr, 0, sizeof(double), cmp_dbl);
    const float f[3] = {0.5f, 9.0f, 3.0f};
    // Prefilled with -1, which is no valid index, so an entry the sort failed to write would show.
    int16_t p[3] = {-1, -1, -1};
    ASSERT_EQ(Gsl_heapsort_index(p, f, 3, sizeof(float), cmp_float), 0);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[1], 2);
    EXPECT_EQ(p[2], 1);
    EXPECT_EQ(f[1], 9.0f);  // data left in place
    int16_t untouched[1] = {77};
    EXPECT_EQ(Gsl_heapsort_index(untouched, f, 1, sizeof(float), cmp_float), 0);
    EXPECT_EQ(untouched[0], 77);
}

TEST(HeapSort, Comparators)
{
    const double nan = std::nan("");
    const double one = 1.0;
    // NaN gives -1 in both argument orders, so with NaN keys the comparator no longer defines a
    // consistent order; the last test of this file relies on that.
    EXPECT_EQ(cmp_dbl(&one, &nan), -1);
    EXPECT_EQ(cmp_dbl(&nan, &one), -1);
    const double two = 2.0;
    EXPECT_EQ(cmp_dbl(&two, &one), 1);
    EXPECT_EQ(cmp_dbl(&one, &one), 0);
    const float fa = 1.0f, fb = -1.0f;
    EXPECT_EQ(cmp_float(&fa, &fb), 1);
    EXPECT_EQ(cmp_float(&fb, &fa), -1);
    const int32_t a = 5, b = 7, big = INT32_MAX, small = -2;
    EXPECT_EQ(cmp_int(&a, &b), -2);
    // INT32_MAX - (-2) is 2147483649, which wraps to -2147483647, so the larger operand appears to
    // order first.
    EXPECT_LT(cmp_int(&big, &small), 0);  // wraps for operands more than 2^31 apart
}

// Inputs that stress a heap sort: random, sorted, reversed, constant, organ
// pipe, few distinct keys, sawtooth, and sizes around powers of two.
std::vector<std::vector<int32_t>> AdversarialInputs()
{
    std::vector<std::vector<int32_t>> inputs;
    std::mt19937 rng(21);
    for (int n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100, 255, 256, 257, 1000, 4097}) {
        std::vector<int32_t> v(n);
        // Values stay within -1000000..1000000, so two keys differ by at most 2000000 and the
        // subtraction in cmp_int cannot wrap.
        for (int32_t& x : v) x = static_cast<int32_t>(rng() % 2000001) - 1000000;
        inputs.push_back(v);
        std::vector<int32_t> sorted = v;
        std::sort(sorted.begin(), sorted.end());
        inputs.push_back(sorted);
        inputs.emplace_back(sorted.rbegin(), sorted.rend());
        inputs.emplace_back(n, 42);
        std::vector<int32_t> pipe(n);
        // Rises to the middle and falls again: n = 5 gives 0 1 2 1 0.
        for (int i = 0; i < n; ++i) pipe[i] = std::min(i, n - 1 - i);
        inputs.push_back(pipe);
        std::vector<int32_t> few(n);
        for (int32_t& x : few) x = static_cast<int32_t>(rng() % 3);
        inputs.push_back(few);
        std::vector<int32_t> saw(n);
        for (int i = 0; i < n; ++i) saw[i] = i % 7;
        inputs.push_back(saw);
    }
    return inputs;
}

TEST(HeapSort, MatchesStdSortOnIntegers)
{
    for (const auto& input : AdversarialInputs()) {
        std::vector<int32_t> got = input;
        Gsl_heapsort(got.data(), static_cast<uint32_t>(got.size()), 4, cmp_int);
        std::vector<int32_t> want = input;
        std::sort(want.begin(), want.end());
        ASSERT_EQ(got, want) << "size " << input.size();
    }
}

TEST(HeapSort, MatchesStdSortOnDoublesIncludingInfinities)
{
    std::mt19937 rng(22);
    std::normal_distribution<double> g(0.0, 1e6);
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<double> v(1 + rng() % 600);
        for (double& x : v) x = g(rng);
        // The three positions are drawn independently and may coincide, in which case the later
        // write wins; a vector of one element ends up holding just -0.0.
        v[rng() % v.size()] = INFINITY;
        v[rng() % v.size()] = -INFINITY;
        v[rng() % v.size()] = -0.0;
        std::vector<double> want = v;
        std::sort(want.begin(), want.end());
        Gsl_heapsort(v.data(), static_cast<uint32_t>(v.size()), sizeof(double), cmp_dbl);
        // Vector equality uses ==, under which -0.0 equals 0.0, so their relative order cannot
        // fail the test.
        ASSERT_EQ(v, want);
    }
}

// Four key bytes and seven tag bytes make 11, which alignment of the float pads to 12; the sort is
// given sizeof(Record) and so moves the padding too.
struct Record {
    float key;
    uint8_t tag[7];
};

int32_t CompareRecords(const void* a, const void* b)
{
    return cmp_float(&static_cast<const Record*>(a)->key, &static_cast<const Record*>(b)->key);
}

TEST(HeapSort, MovesWholeRecordsOfOddSize)
{
    std::mt19937 rng(23);
    std::vector<Record> v(333);
    for (size_t i = 0; i < v.size(); ++i) {
        v[i].key = static_cast<float>(rng() % 50);
        // The tag repeats the key, 0..49, in each byte, so a swap that moved just part of a record
        // would leave a tag that disagrees with its key.
        std::memset(v[i].tag, static_cast<int>(v[i].key), sizeof(v[i].tag));
    }
    Gsl_heapsort(v.data(), static_cast<uint32_t>(v.size()), sizeof(Record), CompareRecords);
    for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) {
            ASSERT_LE(v[i - 1].key, v[i].key);
        }
        for (uint8_t t : v[i].tag) ASSERT_EQ(t, static_cast<uint8_t>(v[i].key));  // record kept whole
    }
}

TEST(HeapSortIndex, OrdersIndicesAndLeavesDataAlone)
{
    for (const auto& input : AdversarialInputs()) {
        // With fewer than two elements p is left at -1, and the permutation check below would
        // fail.
        if (input.size() < 2) continue;
        // The integers are at most 1000000 in magnitude, below 2^24, so float holds them exactly
        // and ties stay ties.
        std::vector<float> data(input.begin(), input.end());
        const std::vector<float> before = data;
        std::vector<int16_t> p(data.size(), -1);
        ASSERT_EQ(Gsl_heapsort_index(p.data(), data.data(), static_cast<uint32_t>(data.size()), 4, cmp_float), 0);
        ASSERT_EQ(data, before);
        std::vector<int16_t> perm = p;
        std::sort(perm.begin(), perm.end());
        for (size_t i = 0; i < perm.size(); ++i) ASSERT_EQ(perm[i], static_cast<int16_t>(i));  // a permutation
        for (size_t i = 1; i < p.size(); ++i) ASSERT_LE(data[p[i - 1]], data[p[i]]) << "size " << data.size();
    }
}

TEST(HeapSortIndex, HandlesTheLargestIndexCount)
{
    std::mt19937 rng(24);
    // The largest accepted count: indices run 0..32767, the full non-negative range of int16.
    std::vector<float> data(32768);
    for (float& x : data) x = static_cast<float>(rng() % 100000);
    std::vector<int16_t> p(data.size());
    ASSERT_EQ(Gsl_heapsort_index(p.data(), data.data(), 32768, 4, cmp_float), 0);
    std::vector<float> got(data.size());
    for (size_t i = 0; i < p.size(); ++i) got[i] = data[static_cast<uint16_t>(p[i])];
    std::vector<float> want = data;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // Beyond what int16 indices can hold the sort refuses instead of wrapping.
    std::vector<float> more(32769, 1.0f);
    std::vector<int16_t> q(more.size(), 5);
    EXPECT_EQ(Gsl_heapsort_index(q.data(), more.data(), 32769, 4, cmp_float), VL_ERR_ARGUMENT);
    // The refusal comes before any write, so the prefilled 5 is still there.
    EXPECT_EQ(q[0], 5);
}

TEST(HeapSort, NanKeysNeitherCrashNorLoseElements)
{
    std::vector<double> v = {3, std::nan(""), 1, std::nan(""), 2, 0};
    Gsl_heapsort(v.data(), static_cast<uint32_t>(v.size()), sizeof(double), cmp_dbl);
    int nans = 0;
    double sum = 0;
    // NaN keys leave the final order unspecified, so the test checks contents instead: two NaNs,
    // and the rest adding to 3 + 1 + 2 + 0 = 6. NaNs are counted apart because one would turn the
    // sum into NaN.
    for (double x : v) {
        if (std::isnan(x))
            ++nans;
        else
            sum += x;
    }
    EXPECT_EQ(nans, 2);
    EXPECT_EQ(sum, 6.0);
}

}  // namespace
