/*
 * Checks the matrix library against hand-computed values, exact memory offsets and independent
 * reference calculations. Two small owners, Dense for double and Small for float and int32, keep a
 * byte vector alive under a matrix laid over it, and most numeric tests pass their row pointers to
 * the library. Random systems are compared with a long double elimination, and the transforms with
 * a directly summed DFT. Kernels often run one after another on the same matrices, so many
 * expectations depend on what the preceding call left behind. The dump test works on files below a
 * device root supplied by its fixture.
 */
#include "engine/dsp/matrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/runtime/status.h"
#include "engine/testing/device_root.h"

namespace {

// ---- Layouts ----------------------------------------------------------------

TEST(RowMatrixLayout, LaidOverStorageAtFixedOffsets)
{
    // The buffer holds row pointers and doubles, so a plain byte array would not be aligned
    // enough.
    alignas(8) uint8_t storage[512] = {};
    VlRowMatrix m = dmatrix2(3, 2, storage);
    ASSERT_EQ(static_cast<void*>(m), storage);
    // Three rows reserve 3 * 32 = 96 bytes of pointers, and each row of two doubles then adds 16.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(m[1]), storage + 96);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(m[2]), storage + 112);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(m[3]), storage + 128);
    // 96 bytes of pointers, 48 of elements, and 8 for the unused element 0 of row 1.
    EXPECT_EQ(VlRowMatrixStorageBytes(3, 2), 96u + 48u + 8u);
    // The last element ends exactly at the end of the storage it asks for.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&m[3][2] + 1), storage + VlRowMatrixStorageBytes(3, 2));

    // Float and int32 rows reserve two pointers per row (8 bytes on the phone).
    const size_t p = 2 * sizeof(float*);
    // The same storage is laid out again; this replaces the row pointers of m, which must not be
    // used from here on.
    VlRowMatrixF f = dmatrix2f(3, 2, storage);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(f[1]), storage + 3 * p);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(f[2]), storage + 3 * p + 8);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(f[3]), storage + 3 * p + 16);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&f[3][2] + 1), storage + VlRowMatrixFStorageBytes(3, 2));
    // The row pointers never reach into the first row's elements.
    EXPECT_LE(reinterpret_cast<uint8_t*>(&f[3] + 1), reinterpret_cast<uint8_t*>(&f[1][1]));
    // With a single row, slots 0 and 1 fill the pointer area completely, the tightest layout there
    // is.
    VlRowMatrixI i = dmatrix2i(1, 4, storage);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(i[1]), storage + p);

    EXPECT_EQ(dmatrix2(3, 2, nullptr), nullptr);
    EXPECT_EQ(dmatrix2f(-1, 2, storage), nullptr);
    EXPECT_NE(dmatrix2(0, 2, storage), nullptr);                    // rows <= 1 sets only m[1]
    EXPECT_GE(VlRowMatrixStorageBytes(0, 2), 2 * sizeof(double*));  // room for that slot
    EXPECT_GE(VlRowMatrixFStorageBytes(0, 2), 2 * sizeof(float*));
}

TEST(RowMatrixLayout, AllocatedBlockHoldsPointersThenRows)
{
    VlRowMatrix m = dmatrix(1, 3, 1, 3);
    ASSERT_NE(m, nullptr);
    const auto* block = reinterpret_cast<uint8_t*>(m);
    // Slots 0 to 3 need four pointers, rounded up to 8 bytes: 32 with 8-byte pointers and 16 with
    // 4-byte ones.
    const size_t pointers = (sizeof(double*) * 4 + 7) / 8 * 8;  // 16 bytes on the phone
    EXPECT_EQ(reinterpret_cast<uint8_t*>(m[1]), block + pointers);
    EXPECT_EQ(m[2], m[1] + 3);
    EXPECT_EQ(m[3], m[2] + 3);
    // 4 * 6 + 72 = 96 bytes on the phone: m[3][3] ends at the end of the block.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&m[3][3] + 1), block + pointers + 8 + 72);
    for (int r = 1; r <= 3; ++r) {
        for (int c = 1; c <= 3; ++c) {
            EXPECT_EQ(m[r][c], 0.0);  // zero-filled
            m[r][c] = r * 10 + c;     // every element writable (checked under ASan)
        }
    }
    EXPECT_EQ(m[2][3], 23.0);
    free_dmatrix(m, 1, 3, 1);
    EXPECT_EQ(dmatrix(0, 3, 1, 3), nullptr);  // only lower bounds of 1
    // An empty row range still yields a real block, which has to be released like any other.
    VlRowMatrix bare = dmatrix(1, 0, 1, 3);
    EXPECT_NE(bare, nullptr);
    free_dmatrix(bare, 1, 0, 1);

    // The two lower bounds take different shifts inside ivector, so each is allocated, written and
    // released; the low passed to the release must match.
    int32_t* v = ivector(1, 5);
    ASSERT_NE(v, nullptr);
    for (int k = 1; k <= 5; ++k) {
        EXPECT_EQ(v[k], 0);
        v[k] = k;
    }
    free_ivector(v, 1, 5);
    int32_t* z = ivector(0, 2);
    ASSERT_NE(z, nullptr);
    // Touches the first and the last element, the two that a wrong shift would push out of the
    // block.
    z[0] = z[2] = 1;
    free_ivector(z, 0, 2);
}

// ---- Gauss-Jordan -----------------------------------------------------------

// A small owner of a matrix laid over a vector.
struct Dense {
    // Declared before m because members are initialised in declaration order and m is laid over
    // this buffer. A copied Dense would keep an m that points into the original's buffer, so the
    // tests hand over m instead.
    std::vector<uint8_t> storage;
    VlRowMatrix m;
    Dense(int rows, int cols, std::initializer_list<double> values = {})
        : storage(VlRowMatrixStorageBytes(rows, cols)), m(dmatrix2(rows, cols, storage.data()))
    {
        auto it = values.begin();
        for (int r = 1; r <= rows; ++r) {
            for (int c = 1; c <= cols; ++c) {
                // Values fill the matrix row by row; a list that is short or absent leaves the
                // rest at zero.
                m[r][c] = it != values.end() ? *it++ : 0.0;
            }
        }
    }
};

TEST(RowMatrixGaussJordan, KnownSystems)
{
    // Each pivot is 1 and each factor 0, so no rounding occurs and exact comparison is valid.
    Dense id(2, 2, {1, 0, 0, 1});
    Dense b(2, 1, {5, -6});
    ASSERT_EQ(gaussjD(id.m, 2, b.m, 1), 0);
    EXPECT_EQ(id.m[1][1], 1.0);
    EXPECT_EQ(id.m[1][2], 0.0);
    EXPECT_EQ(b.m[1][1], 5.0);
    EXPECT_EQ(b.m[2][1], -6.0);

    // The first pivot is the 2; after its elimination the remaining row is all zero, so the second
    // pivot is exactly 0.
    Dense singular(2, 2, {1, 2, 0, 0});
    EXPECT_EQ(gaussjD(singular.m, 2, b.m, 1), VL_ERR_NO_SOLUTION);

    // The determinant is 4 * 6 - 7 * 2 = 10, so the inverse is {6,-7; -2,4} / 10.
    Dense a(2, 2, {4, 7, 2, 6});
    Dense rhs(2, 1, {1, 1});
    ASSERT_EQ(gaussjD(a.m, 2, rhs.m, 1), 0);
    EXPECT_NEAR(a.m[1][1], 0.6, 1e-15);
    EXPECT_NEAR(a.m[1][2], -0.7, 1e-15);
    EXPECT_NEAR(a.m[2][1], -0.2, 1e-15);
    EXPECT_NEAR(a.m[2][2], 0.4, 1e-15);

    // Needs a row exchange, and the matrix is its own inverse. The equations read x2 = 2 and x1 =
    // 3, so the solution is b in reverse order.
    Dense swap(2, 2, {0, 1, 1, 0});
    Dense sb(2, 1, {2, 3});
    ASSERT_EQ(gaussjD2(swap.m, 2, sb.m, 1), 0);
    EXPECT_EQ(swap.m[1][1], 0.0);
    EXPECT_EQ(swap.m[1][2], 1.0);
    EXPECT_EQ(swap.m[2][1], 1.0);
    EXPECT_EQ(sb.m[1][1], 3.0);
    EXPECT_EQ(sb.m[2][1], 2.0);

    // Sizes are refused before an element is read, so it does not matter that a already holds its
    // inverse.
    EXPECT_EQ(gaussjD(a.m, 0, rhs.m, 1), VL_ERR_NO_SOLUTION);
    EXPECT_EQ(gaussjD(a.m, 2, rhs.m, 0), VL_ERR_NO_SOLUTION);
    // A NaN never wins the pivot search, so no position is found and the solver fails instead of
    // spreading the NaN.
    Dense nan(1, 1, {std::nan("")});
    EXPECT_EQ(gaussjD(nan.m, 1, rhs.m, 1), VL_ERR_NO_SOLUTION);
}

// Reference in long double: Gaussian elimination with partial pivoting on
// [a | I | b], giving the inverse and the solution.
void ReferenceInverse(const std::vector<long double>& a, const std::vector<long double>& b, int n, int m,
                      std::vector<long double>* inv, std::vector<long double>* x)
{
    // One working row holds A, the identity and b side by side, with zero-based flat indices,
    // unlike the matrices under test.
    const int w = 2 * n + m;
    std::vector<long double> t(static_cast<size_t>(n * w), 0.0L);
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) t[r * w + c] = a[r * n + c];
        t[r * w + n + r] = 1.0L;
        for (int c = 0; c < m; ++c) t[r * w + 2 * n + c] = b[r * m + c];
    }
    for (int c = 0; c < n; ++c) {
        // Looks for the largest value in column c only, from the diagonal down. The solver under
        // test searches the whole remainder, so the two take different paths to the same answer.
        int p = c;
        for (int r = c + 1; r < n; ++r) {
            if (std::fabs(t[r * w + c]) > std::fabs(t[p * w + c])) p = r;
        }
        for (int k = 0; k < w; ++k) std::swap(t[c * w + k], t[p * w + k]);
        // Copied out because the loop below sets this element to 1 when k reaches c, after which
        // the later columns would be divided by 1.
        const long double piv = t[c * w + c];
        for (int k = 0; k < w; ++k) t[c * w + k] /= piv;
        for (int r = 0; r < n; ++r) {
            if (r == c) continue;
            // Copied for the same reason: this element becomes 0 when k reaches c.
            const long double f = t[r * w + c];
            for (int k = 0; k < w; ++k) t[r * w + k] -= f * t[c * w + k];
        }
    }
    // The A part is now the identity, so the identity part holds the inverse and the b part the
    // solution.
    inv->assign(static_cast<size_t>(n * n), 0.0L);
    x->assign(static_cast<size_t>(n * m), 0.0L);
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) (*inv)[r * n + c] = t[r * w + n + c];
        for (int c = 0; c < m; ++c) (*x)[r * m + c] = t[r * w + 2 * n + c];
    }
}

TEST(RowMatrixGaussJordan, InverseAndSolutionMatchReference)
{
    // A fixed seed repeats the same generator sequence on each run, so a failing trial number can
    // be reproduced.
    std::mt19937 rng(31);
    std::uniform_real_distribution<double> u(-10, 10);
    for (int trial = 0; trial < 200; ++trial) {
        // n cycles through 1 to 14 and m through 1 to 4.
        const int n = 1 + trial % 14;
        const int m = 1 + trial % 4;
        std::vector<long double> a(n * n), b(n * m);
        for (auto& v : a) v = u(rng);
        for (auto& v : b) v = u(rng);
        // Moves the diagonal from -10..10 to 15..35, which makes nearly singular systems unlikely
        // and so allows tight tolerances.
        for (int i = 0; i < n; ++i) a[i * n + i] += 25.0L;
        std::vector<long double> inv, x;
        ReferenceInverse(a, b, n, m, &inv, &x);

        Dense da(n, n), db(n, m);
        // The size in bytes is turned into a count of floats; the + 1 makes up for the remainder
        // that the division drops.
        std::vector<float> fa(VlRowMatrixFStorageBytes(n, n) / sizeof(float) + 1);
        std::vector<float> fb(VlRowMatrixFStorageBytes(n, m) / sizeof(float) + 1);
        VlRowMatrixF ma = dmatrix2f(n, n, fa.data());
        VlRowMatrixF mb = dmatrix2f(n, m, fb.data());
        for (int r = 1; r <= n; ++r) {
            // The chained assignment stores the double first and then narrows it, so both solvers
            // start from the same values up to float rounding.
            for (int c = 1; c <= n; ++c)
                ma[r][c] = static_cast<float>(da.m[r][c] = static_cast<double>(a[(r - 1) * n + c - 1]));
            for (int c = 1; c <= m; ++c)
                mb[r][c] = static_cast<float>(db.m[r][c] = static_cast<double>(b[(r - 1) * m + c - 1]));
        }
        ASSERT_EQ(gaussjD(da.m, n, db.m, m), 0);
        ASSERT_EQ(gaussjDf(ma, n, mb, m), 0);
        for (int r = 1; r <= n; ++r) {
            for (int c = 1; c <= n; ++c) {
                const double want = static_cast<double>(inv[(r - 1) * n + c - 1]);
                ASSERT_NEAR(da.m[r][c], want, 1e-13) << trial;
                ASSERT_NEAR(ma[r][c], want, 1e-6) << trial;
            }
            for (int c = 1; c <= m; ++c) {
                const double want = static_cast<double>(x[(r - 1) * m + c - 1]);
                // Solutions vary in size, so their tolerance grows with the expected value, while
                // the inverse entries are held to an absolute one.
                ASSERT_NEAR(db.m[r][c], want, 1e-12 * (1 + std::fabs(want))) << trial;
                ASSERT_NEAR(mb[r][c], want, 1e-5 * (1 + std::fabs(want))) << trial;
            }
        }
    }
}

TEST(RowMatrixGaussJordan, RefusesSizesBeyondItsBookkeeping)
{
    // One more than the limit, with storage for the full matrix, so the arguments are valid apart
    // from n.
    std::vector<uint8_t> s(VlRowMatrixStorageBytes(kVlRowMatrixMaxSolve + 1, kVlRowMatrixMaxSolve + 1));
    VlRowMatrix a = dmatrix2(kVlRowMatrixMaxSolve + 1, kVlRowMatrixMaxSolve + 1, s.data());
    Dense b(kVlRowMatrixMaxSolve + 1, 1);
    EXPECT_EQ(gaussjD(a, kVlRowMatrixMaxSolve + 1, b.m, 1), VL_ERR_NO_SOLUTION);
}

// ---- Double kernels -------------------------------------------------------------

TEST(RowMatrixDouble, TransposeProductSumsAndMagnitudes)
{
    Dense A(2, 3, {1, 2, 3, 4, 5, 6});
    Dense T(3, 2);
    MTransposeD(T.m, A.m, 2, 3);  // A is 2 wide in the transpose's terms
    EXPECT_EQ(T.m[3][1], 3.0);
    EXPECT_EQ(T.m[1][2], 4.0);
    Dense C(2, 2, {-1, -1, -1, -1});
    // T is the transpose of A, so C holds the dot products of A's rows: 1 + 4 + 9 = 14, 4 + 10 +
    // 18 = 32 and 16 + 25 + 36 = 77.
    MMultD(C.m, A.m, T.m, 2, 3, 3, 2);
    EXPECT_EQ(C.m[1][1], 14.0);
    EXPECT_EQ(C.m[1][2], 32.0);
    EXPECT_EQ(C.m[2][2], 77.0);
    Dense K(2, 2, {9, 9, 9, 9});
    MMultD(K.m, A.m, T.m, 2, 3, 0, 2);  // any size 0 leaves C untouched
    MMultD(K.m, A.m, T.m, 2, 0, 3, 2);
    EXPECT_EQ(K.m[1][1], 9.0);
    Dense W(3, 3, {7, 7, 7, 7, 7, 7, 7, 7, 7});
    MMultDwOffset(W.m, T.m, A.m, 3, 2, 0, 3, 2, 3);  // rows 2..3, column 3 only
    EXPECT_EQ(W.m[1][3], 7.0);
    EXPECT_EQ(W.m[2][2], 7.0);
    EXPECT_EQ(W.m[2][3], 2 * 3 + 5 * 6.0);
    // An empty inner size here writes 0 over the 7 or the earlier result, whereas MMultD left its
    // target alone.
    MMultDwOffset(W.m, T.m, A.m, 3, 0, 0, 3, 3, 3);
    EXPECT_EQ(W.m[3][3], 0.0);
    Dense R(2, 3);
    MMultDrow(R.m, A.m, T.m, 2, 3, 1, 1);  // R[1][k] = A[2][k] T[k][1]
    EXPECT_EQ(R.m[1][1], 4.0 * 1);
    EXPECT_EQ(R.m[1][3], 6.0 * 3);
    Dense S(2, 3);
    MAddD(S.m, A.m, A.m, 2, 3);
    EXPECT_EQ(S.m[2][3], 12.0);
    // S is both target and first operand: 12 - 6 = 6 shows that working in place is allowed.
    MSubstructD(S.m, S.m, A.m, 2, 3);
    EXPECT_EQ(S.m[2][3], 6.0);
    Dense N(1, 3, {-1.5, 0.0, 2.0});
    MABSVALD(N.m, N.m, 1, 3);
    EXPECT_EQ(N.m[1][1], 1.5);
    MzeroD(N.m, 1, 3);
    EXPECT_EQ(N.m[1][3], 0.0);
    float flat[6];
    VlMathDmatrix2Float(flat, A.m, 2, 3);
    // Index 4 is element (2, 2), from (2 - 1) * 3 + (2 - 1).
    EXPECT_EQ(flat[4], 5.0f);
    // 0.25 is exact in float, so the value can be compared for equality after widening; element
    // (1, 3) shows that the others kept their places.
    flat[4] = 0.25f;
    VlMathFloat2Dmatrix(S.m, flat, 2, 3);
    EXPECT_EQ(S.m[2][2], 0.25);
    EXPECT_EQ(S.m[1][3], 3.0);
}

// ---- Float and int32 kernels --------------------------------------------------

template <typename T>
struct Small {
    std::vector<uint8_t> storage;
    T** m;
    Small(int rows, int cols, std::initializer_list<T> values = {})
        : storage(VlRowMatrixFStorageBytes(rows, cols) + 8), m(nullptr)
    {
        // The choice must be made at compile time: each layout function returns its own pointer
        // type, and the branch for the other type would not convert to T**.
        if constexpr (std::is_same_v<T, float>) {
            m = dmatrix2f(rows, cols, storage.data());
        } else {
            m = dmatrix2i(rows, cols, storage.data());
        }
        auto it = values.begin();
        for (int r = 1; r <= rows; ++r) {
            for (int c = 1; c <= cols; ++c) m[r][c] = it != values.end() ? *it++ : T{};
        }
    }
};

TEST(RowMatrixMixed, FloatAndIntegerKernels)
{
    Small<int32_t> Ai(2, 2, {1, -2, 3, INT32_MIN});
    Small<float> Bf(2, 2, {0.5f, 1.0f, 2.0f, 4.0f});
    Small<float> Cf(2, 2);
    // (1 - 0.5) / 2 = 0.25 and (3 - 2) / 2 = 0.5.
    MSubstructDfif(Cf.m, Ai.m, Bf.m, 2, 2, 2);
    EXPECT_EQ(Cf.m[1][1], 0.25f);
    EXPECT_EQ(Cf.m[2][1], 0.5f);
    Small<int32_t> Mi(2, 2);
    MABSVALi(Mi.m, Ai.m, 2, 2);
    EXPECT_EQ(Mi.m[1][2], 2);
    EXPECT_EQ(Mi.m[2][2], INT32_MIN);  // its magnitude does not fit
    Small<float> Mf(2, 2, {-1.0f, 2.0f, -3.0f, 0.0f});
    MABSVALf(Mf.m, Mf.m, 2, 2);
    EXPECT_EQ(Mf.m[2][1], 3.0f);
    Small<int32_t> Ti(2, 2);
    MTransposeDi(Ti.m, Ai.m, 2, 2);
    EXPECT_EQ(Ti.m[1][2], 3);
    Small<float> Tf(2, 2);
    MTransposeDf(Tf.m, Bf.m, 2, 2);
    EXPECT_EQ(Tf.m[2][1], 1.0f);

    Small<int32_t> A(2, 2, {1, 2, 3, 4});
    Small<int32_t> B(2, 2, {5, 6, 7, 8});
    Small<int32_t> C(2, 2);
    // 1 * 5 + 2 * 7 = 19 and 3 * 6 + 4 * 8 = 50.
    MMultDi(C.m, A.m, B.m, 2, 2, 2, 2);
    EXPECT_EQ(C.m[1][1], 19);
    EXPECT_EQ(C.m[2][2], 50);
    MMultDi(C.m, A.m, B.m, 2, 0, 2, 2);
    EXPECT_EQ(C.m[2][2], 0);  // an inner size of 0 writes zeros
    // -17 is chosen to show rounding downwards: -17 >> 2 is -5, not -4. The sum is 48 and ends at
    // 12, while one shift by 4 at the end would give 256 >> 4 = 16.
    Small<int32_t> A8(1, 2, {-17, 33});
    Small<int32_t> B8(2, 1, {16, 16});
    MMultDii2(C.m, A8.m, B8.m, 1, 2, 2, 1, 2);  // ((-5)*16 + 8*16) >> 2
    EXPECT_EQ(C.m[1][1], 12);
    MMultDi2(C.m, A8.m, B8.m, 1, 2, 2, 1, 2);
    EXPECT_EQ(C.m[1][1], 12);
    Small<float> Af(2, 2, {1, 2, 3, 4});
    Small<float> D(2, 2);
    // 3 * 5 + 4 * 7 = 43, with the int32 operand on the right; the next call has it on the left
    // and gives 1 * 1 + 2 * 4 = 9.
    MMultDffi2(D.m, Af.m, B.m, 2, 2, 2, 2);
    EXPECT_EQ(D.m[2][1], 43.0f);
    MMultDfif(D.m, A.m, Bf.m, 2, 2, 2, 2);
    EXPECT_EQ(D.m[1][2], 9.0f);
    MMultDf(D.m, Af.m, Bf.m, 2, 2, 2, 2);
    EXPECT_EQ(D.m[2][2], 19.0f);
    // A negative inner size acts like 0: the sum stays empty and the earlier 19 is overwritten.
    MMultDf(D.m, Af.m, Bf.m, 2, -1, 2, 2);
    EXPECT_EQ(D.m[2][2], 0.0f);
    MMultDiif(D.m, A.m, B.m, 2, 2, 2, 2, 0.5);  // 19 * 0.5^3
    EXPECT_EQ(D.m[1][1], 2.375f);
    // The plain product 19 is scaled only once here, in contrast to the call before it.
    MMultDffi(D.m, Af.m, B.m, 2, 2, 2, 2, 0.5);
    EXPECT_EQ(D.m[1][1], 9.5f);
    MSubstructDf(D.m, Af.m, Af.m, 2, 2);
    EXPECT_EQ(D.m[1][2], 0.0f);
    MAddDf(D.m, Af.m, Af.m, 2, 2);
    EXPECT_EQ(D.m[1][2], 4.0f);
    MSubstructDi(C.m, A.m, B.m, 2, 2);
    EXPECT_EQ(C.m[2][1], -4);
    MAddDi(C.m, A.m, B.m, 2, 2);
    EXPECT_EQ(C.m[2][1], 10);

    // 2x + y = 3 and x + 3y = 5 have determinant 5, so x = (9 - 5) / 5 = 0.8 and y = (10 - 3) / 5
    // = 1.4.
    Small<float> g(2, 2, {2, 1, 1, 3});
    Small<float> gb(2, 1, {3, 5});
    ASSERT_EQ(gaussjDf(g.m, 2, gb.m, 1), 0);
    EXPECT_NEAR(gb.m[1][1], 0.8f, 1e-6);
    EXPECT_NEAR(gb.m[2][1], 1.4f, 1e-6);
    // Built anew because the solve above replaced its matrix by the inverse and its right-hand
    // side by the solution.
    Small<float> gi(2, 2, {2, 1, 1, 3});
    Small<float> gib(2, 1, {3, 5});
    gaussjDi(gi.m, 2, gib.m, 1);
    EXPECT_NEAR(gib.m[2][1], 1.4f, 1e-6);

    const int32_t v[3] = {4, 5, 6};
    int32_t out[9];
    // Filled with 99 so that zeros off the diagonal can only come from the function.
    std::fill(out, out + 9, 99);
    ASSERT_EQ(DiagVec2Matrix(v, 3, out), 0);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(out[4], 5);
    EXPECT_EQ(out[8], 6);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(DiagVec2Matrix(v, 3, nullptr), VL_ERR_NO_SOLUTION);
}

// ---- Fits and output --------------------------------------------------------

TEST(RowMatrixFits, StraightLines)
{
    const double x[3] = {1, 2, 3};
    const double y[3] = {2, 4, 6};
    double a = -1, b = -1;
    ASSERT_EQ(polyfit2D_Dbl_Dtime(x, y, 3, &a, &b), 0);
    EXPECT_NEAR(a, 0.0, 1e-12);
    EXPECT_NEAR(b, 2.0, 1e-12);
    const double same[3] = {5, 5, 5};
    // Both outputs get a marker value, which shows that a refused fit leaves them alone.
    a = b = 7;
    EXPECT_EQ(polyfit2D_Dbl_Dtime(same, y, 3, &a, &b), VL_ERR_NO_SOLUTION);
    EXPECT_EQ(a, 7.0);
    // With no points all sums are 0, so the determinant test refuses this case too.
    EXPECT_EQ(polyfit2D_Dbl_Dtime(x, y, 0, &a, &b), VL_ERR_NO_SOLUTION);
    const int16_t xi[4] = {-1, 0, 1, 2};
    const double yi[4] = {-2, 1, 4, 7};  // 1 + 3 x
    // The sums are sx = 2, sy = 10, sxy = 20 and sxx = 6, so d = 4 * 6 - 4 = 20, a = (60 - 40) /
    // 20 = 1 and b = (80 - 20) / 20 = 3.
    ASSERT_EQ(polyfit2D_Dbl(xi, yi, 4, &a, &b), 0);
    EXPECT_NEAR(a, 1.0, 1e-12);
    EXPECT_NEAR(b, 3.0, 1e-12);
    double out[4] = {};
    ASSERT_EQ(polyVal2D_Dbl(xi, out, 4, &a, &b), 0);
    EXPECT_NEAR(out[3], 7.0, 1e-12);
    ASSERT_EQ(polyVal2D_Dbl_Dtime(x, out, 3, &a, &b), 0);
    EXPECT_NEAR(out[2], 10.0, 1e-12);
    out[0] = 42;
    ASSERT_EQ(polyVal2D_Dbl_Dtime(x, out, 0, &a, &b), 0);
    EXPECT_EQ(out[0], 42.0);
}

// Adds nothing to its base; it gives the dump test a suite name of its own together with access to
// DeviceRoot().
class RowMatrixDump : public VlDeviceRootTest {};

TEST_F(RowMatrixDump, WritesOneLinePerRow)
{
    ASSERT_TRUE(DeviceRoot().MakeDirs("/data/vl/dump/"));
    Dense m(2, 2, {1.5, -2, 0, 1e3});
    ASSERT_EQ(SaveDoubleMatrix("/data/vl/dump", "P", 7, m.m, 2, 2), 0);
    std::string text;
    ASSERT_TRUE(DeviceRoot().ReadFile("/data/vl/dump/P0007.txt", &text));
    // Each element is followed by a tab, including the last in a row, so the line break comes
    // after a tab.
    EXPECT_EQ(text, "1.500000\t-2.000000\t\n0.000000\t1000.000000\t\n");
    EXPECT_EQ(SaveDoubleMatrix("/data/vl/dump", "P", 8, nullptr, 2, 2), 0);
    EXPECT_FALSE(DeviceRoot().Exists("/data/vl/dump/P0008.txt"));
    EXPECT_LT(SaveDoubleMatrix("/data/vl/missing", "P", 1, m.m, 2, 2), 0);
    // Relies on 300 characters exceeding the path buffer; the length check must reject the name
    // before a file is opened.
    const std::string longName(300, 'x');
    EXPECT_EQ(SaveDoubleMatrix("/data/vl/dump", longName.c_str(), 1, m.m, 2, 2), VL_ERR_ARGUMENT);
}

TEST(RowMatrixFft, DividesByTheLengthBothWays)
{
    VlComplexDouble in[4] = {{1, 0}, {1, 0}, {1, 0}, {1, 0}};
    VlComplexDouble out[4];
    // Four ones add up to 4 in bin 0 and cancel elsewhere; divided by the length, bin 0 is 1.
    ASSERT_EQ(FFTD(in, out, 2), 1);
    EXPECT_NEAR(out[0].re, 1.0, 1e-15);
    for (int k = 1; k < 4; ++k) {
        EXPECT_NEAR(out[k].re, 0.0, 1e-15);
        EXPECT_NEAR(out[k].im, 0.0, 1e-15);
    }
    VlComplexDouble back[4];
    // The second transform divides by 4 again, so the ones come back as 0.25.
    ASSERT_EQ(IFFTD(out, back, 2), 1);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(back[k].re, 0.25, 1e-15);
    EXPECT_EQ(FFTD(in, out, 13), -1);
    EXPECT_EQ(FFTD(in, out, -1), -1);
}

TEST(RowMatrixFft, MatchesTheDirectTransform)
{
    std::mt19937 rng(33);
    std::uniform_real_distribution<double> u(-1, 1);
    // Length 1 runs no butterfly stage at all, and 1024 runs ten, where errors in the twiddle
    // recurrence would add up.
    for (int log2n : {0, 1, 3, 6, 10}) {
        const int n = 1 << log2n;
        std::vector<VlComplexDouble> in(n), out(n), inv(n);
        for (auto& c : in) c = {u(rng), u(rng)};
        ASSERT_EQ(FFTD(in.data(), out.data(), log2n), 1);
        // The inverse is run on the original input rather than on out, so an error in one
        // direction cannot cancel one in the other.
        ASSERT_EQ(IFFTD(in.data(), inv.data(), log2n), 1);
        // Checks every bin up to 16 values and 16 evenly spaced ones beyond that, since each
        // direct sum costs n steps.
        for (int k = 0; k < n; k += std::max(1, n / 16)) {
            std::complex<double> f = 0, b = 0;
            for (int t = 0; t < n; ++t) {
                const double a = 2 * std::numbers::pi * k * t / n;
                // The negative angle belongs to FFTD and the positive one to IFFTD; neither sum is
                // scaled, hence the division by n in the comparisons.
                f += std::complex<double>(in[t].re, in[t].im) * std::polar(1.0, -a);
                b += std::complex<double>(in[t].re, in[t].im) * std::polar(1.0, a);
            }
            ASSERT_NEAR(out[k].re, f.real() / n, 1e-12) << n << " " << k;
            ASSERT_NEAR(out[k].im, f.imag() / n, 1e-12) << n << " " << k;
            ASSERT_NEAR(inv[k].re, b.real() / n, 1e-12) << n << " " << k;
            ASSERT_NEAR(inv[k].im, b.imag() / n, 1e-12) << n << " " << k;
        }
    }
    // In place.
    std::vector<VlComplexDouble> v(8, VlComplexDouble{2, 0});
    ASSERT_EQ(FFTD(v.data(), v.data(), 3), 1);
    EXPECT_NEAR(v[0].re, 2.0, 1e-15);
}

}  // namespace
