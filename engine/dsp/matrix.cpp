// Row-pointer matrix library in five divisions: layouts, the Gauss-Jordan
// solver (one template for double and float), double kernels, float and int32
// kernels, fits and output.
#include "engine/dsp/matrix.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "engine/runtime/files.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/status.h"

namespace {

// Adding granule - 1 before the integer division pushes a partial granule into the next one while
// an exact multiple stays put: with granule 8, 20 gives 27 / 8 * 8 = 24 and 16 gives 23 / 8 * 8 =
// 16.
constexpr size_t RoundUp(size_t v, size_t granule)
{
    return (v + granule - 1) / granule * granule;
}

// Row pointers laid over storage: m[1] = storage + pointerBytes, m[i] = m[i-1] + cols.
template <typename T>
T** LayOver(int32_t rows, int32_t cols, void* storage, size_t pointerBytesPerRow)
{
    if (storage == nullptr || rows < 0 || cols < 0) {
        return nullptr;
    }
    // The extent is checked on integers, because unsigned arithmetic wraps in a defined way that a
    // comparison can detect, while pointer arithmetic beyond the block is undefined.
    const uintptr_t base = reinterpret_cast<uintptr_t>(storage);
    const uintptr_t first = base + pointerBytesPerRow * static_cast<size_t>(rows);
    // Start of the last row. With 0 or 1 rows it equals first, so the count never goes below zero
    // before the widening to size_t.
    const uintptr_t last = first + sizeof(T) * static_cast<size_t>(cols) * static_cast<size_t>(rows > 1 ? rows - 1 : 0);
    if (first < base || last < first || first == 0) {
        return nullptr;  // the address space wrapped
    }
    T** m = static_cast<T**>(storage);
    auto* data = reinterpret_cast<T*>(static_cast<uint8_t*>(storage) + pointerBytesPerRow * static_cast<size_t>(rows));
    // Written even when rows is 0, so the storage must hold slots 0 and 1 in every case; the
    // minimum in the storage size functions covers this.
    m[1] = data;
    for (int32_t i = 2; i <= rows; ++i) {
        m[i] = m[i - 1] + cols;
    }
    return m;
}

}  // namespace

// ---- Layouts ----------------------------------------------------------------

VlRowMatrix dmatrix(int32_t rowLow, int32_t rowHigh, int32_t colLow, int32_t colHigh)
{
    if (rowLow != 1 || colLow != 1) {
        return nullptr;
    }
    // An inverted range counts as empty rather than as an error. With 8-byte pointers, dmatrix(1,
    // 0, 1, 3) still allocates 8 bytes of pointers and one element of 8 bytes.
    const int32_t nrow = rowHigh >= rowLow ? rowHigh - rowLow + 1 : 0;
    const int32_t ncol = colHigh >= colLow ? colHigh - colLow + 1 : 0;
    // Row pointers in words 0..nrow, then one unused element (element 0 of
    // row 1), then the rows. The pointer area is padded to the element
    // alignment, which 4-byte pointers need for an even row count.
    const size_t pointerBytes = RoundUp(sizeof(double*) * static_cast<size_t>(nrow + 1), alignof(double));
    // The extra element is needed because columns start at 1: the last element m[nrow][ncol] sits
    // at data[nrow * ncol]. A 3 x 3 matrix therefore reaches data[9] and needs ten doubles.
    const size_t bytes = pointerBytes + sizeof(double) * (1 + static_cast<size_t>(nrow) * static_cast<size_t>(ncol));
    // The allocator takes a 32-bit size, so without this test the cast below would cut a large
    // size and return a block that is too small.
    if (bytes > UINT32_MAX) {
        return nullptr;
    }
    void* block = nullptr;
    if (VlMemoryAllocateEx(&block, static_cast<uint32_t>(bytes), "DSP", "dmatrix", __FILE__, __LINE__) != VL_OK) {
        return nullptr;
    }
    auto** m = static_cast<double**>(block);
    auto* data = reinterpret_cast<double*>(static_cast<uint8_t*>(block) + pointerBytes);
    for (int32_t i = 1; i <= nrow; ++i) {
        // Both factors are widened before the product, so a large matrix does not overflow int32
        // here.
        m[i] = data + static_cast<size_t>(i - 1) * static_cast<size_t>(ncol);
    }
    return m;
}

// The block starts at m itself, so the bounds are not needed to find it. Only matrices from
// dmatrix belong here; the storage under dmatrix2 stays with its caller. m is a copy, so the
// caller's own pointer still holds the old address afterwards.
void free_dmatrix(VlRowMatrix m, int32_t /*rowLow*/, int32_t /*rowHigh*/, int32_t /*colLow*/)
{
    if (m != nullptr) {
        VlMemoryFreeEx(&m, __FILE__, __LINE__);
    }
}

// The reserve is 32 bytes per row whatever the pointer size, so element offsets are the same on
// 32-bit and 64-bit builds. The storage must be aligned for both pointers and double.
VlRowMatrix dmatrix2(int32_t rows, int32_t cols, void* storage)
{
    return LayOver<double>(rows, cols, storage, kVlRowMatrixPointerBytesPerRow);
}

// Two pointers per row hold the rows + 1 slots from one row upwards. One row is the tight case:
// slots 0 and 1 fill the area exactly and the row data follows at once.
VlRowMatrixF dmatrix2f(int32_t rows, int32_t cols, void* storage)
{
    return LayOver<float>(rows, cols, storage, kVlRowMatrixFPointerBytesPerRow);
}

VlRowMatrixI dmatrix2i(int32_t rows, int32_t cols, void* storage)
{
    return LayOver<int32_t>(rows, cols, storage, kVlRowMatrixFPointerBytesPerRow);
}

// The block has one int32 more than the vector, and block[0] stays unused. With low 1 the result
// is the block itself, so ivector(1, 5) allocates 6 and v[5] is block[5]; with low 0 it is moved
// up by one, so ivector(0, 2) allocates 4 and v[2] is block[3]. high = low - 1 is accepted as an
// empty vector.
int32_t* ivector(int32_t low, int32_t high)
{
    if (low < 0 || low > 1 || high < low - 1) {
        return nullptr;
    }
    int32_t* block = nullptr;
    const uint32_t count = static_cast<uint32_t>(high - low + 2);
    if (VlMemoryAllocateEx(&block, count * sizeof(int32_t), "DSP", "vector", __FILE__, __LINE__) != VL_OK) {
        return nullptr;
    }
    return block + (1 - low);
}

// Undoes the shift made by ivector, so low must be the value given there; the other one would
// yield an address one int32 away from the block. high plays no part.
void free_ivector(int32_t* v, int32_t low, int32_t /*high*/)
{
    if (v == nullptr || low < 0 || low > 1) {
        return;
    }
    int32_t* block = v - (1 - low);
    VlMemoryFreeEx(&block, __FILE__, __LINE__);
}

// ---- Gauss-Jordan with full pivoting ----------------------------------------

namespace {

// Pivot bookkeeping is on the stack (three vectors of n) so that solving never
// allocates; Real is the type of the magnitudes and of the elimination.
template <typename T, typename Real>
int32_t GaussJordan(T** a, int32_t n, T** b, int32_t m)
{
    // The upper limit on n keeps every index inside the stack vectors below. A system with no
    // right-hand side (m = 0) is refused as well, so a bare inversion still needs a b of at least
    // one column.
    if (a == nullptr || b == nullptr || n <= 0 || m <= 0 || n > kVlRowMatrixMaxSolve) {
        return VL_ERR_NO_SOLUTION;
    }
    // ipiv[k] becomes 1 once column k has had its pivot, and must start at zero. The other two
    // vectors need no start values, since step i fills entry i before the final loop reads it.
    int32_t ipiv[kVlRowMatrixMaxSolve + 1] = {};
    int32_t indxr[kVlRowMatrixMaxSolve + 1];
    int32_t indxc[kVlRowMatrixMaxSolve + 1];
    for (int32_t i = 1; i <= n; ++i) {
        Real big = 0;
        int32_t irow = 0;
        int32_t icol = 0;
        for (int32_t j = 1; j <= n; ++j) {
            // One vector serves rows and columns alike: each pivot is moved onto the diagonal, so
            // row j is finished exactly when column j is.
            if (ipiv[j] == 1) {
                continue;
            }
            for (int32_t k = 1; k <= n; ++k) {
                if (ipiv[k] != 0) {
                    continue;
                }
                const Real mag = static_cast<Real>(std::fabs(static_cast<double>(a[j][k])));
                // A NaN fails this comparison and is never chosen. Zero passes while big is still
                // 0, so an all-zero remainder does select a position and is reported by the pivot
                // test further down, not by the irow test.
                if (mag >= big) {  // the last of equal maxima wins
                    big = mag;
                    irow = j;
                    icol = k;
                }
            }
        }
        if (irow == 0) {
            return VL_ERR_NO_SOLUTION;  // only NaN left to pivot on
        }
        ++ipiv[icol];
        // Brings the pivot to the diagonal by exchanging rows. b must follow, or the equations
        // would lose their right-hand sides. For {0,1; 1,0} the first pivot is a[2][1], and the
        // exchange turns b = {2, 3} into {3, 2}, already the solution.
        if (irow != icol) {
            for (int32_t l = 1; l <= n; ++l) {
                const T t = a[irow][l];
                a[irow][l] = a[icol][l];
                a[icol][l] = t;
            }
            for (int32_t l = 1; l <= m; ++l) {
                const T t = b[irow][l];
                b[irow][l] = b[icol][l];
                b[icol][l] = t;
            }
        }
        // The exchange is recorded even when both indices are equal, so that the final loop can
        // replay all n steps.
        indxr[i] = irow;
        indxc[i] = icol;
        const Real pivot = static_cast<Real>(a[icol][icol]);
        // Earlier steps have already rewritten a and b when this fails, so neither holds its input
        // or a usable result after an error.
        if (pivot == 0) {
            return VL_ERR_NO_SOLUTION;
        }
        const Real pivinv = static_cast<Real>(1) / pivot;
        // The inverse is built in place. With 1 stored here first, the scaling below leaves 1 /
        // pivot in this spot, which is the inverse's entry; for a single element 4 the result is
        // 0.25.
        a[icol][icol] = 1;
        for (int32_t l = 1; l <= n; ++l) {
            a[icol][l] = static_cast<T>(static_cast<Real>(a[icol][l]) * pivinv);
        }
        for (int32_t l = 1; l <= m; ++l) {
            b[icol][l] = static_cast<T>(static_cast<Real>(b[icol][l]) * pivinv);
        }
        for (int32_t ll = 1; ll <= n; ++ll) {
            if (ll == icol) {
                continue;
            }
            // The factor is saved before its element is cleared. The loop then computes 0 -
            // a[icol][icol] * f at l = icol, which is the inverse's entry for that column; without
            // the clearing the old matrix value would be mixed in.
            const Real f = static_cast<Real>(a[ll][icol]);
            a[ll][icol] = 0;
            for (int32_t l = 1; l <= n; ++l) {
                const Real p = static_cast<Real>(a[icol][l]) * f;
                a[ll][l] = static_cast<T>(static_cast<Real>(a[ll][l]) - p);
            }
            for (int32_t l = 1; l <= m; ++l) {
                const Real p = static_cast<Real>(b[icol][l]) * f;
                b[ll][l] = static_cast<T>(static_cast<Real>(b[ll][l]) - p);
            }
        }
    }
    // The row exchanges leave the inverse with its columns permuted, so they are undone on
    // columns, latest first. For {4,7; 2,6} the first pivot is 7 at row 1, column 2; elimination
    // ends at {-0.7,0.6; 0.4,-0.2}, and exchanging columns 1 and 2 gives {0.6,-0.7; -0.2,0.4}. b
    // needs no such step, as its rows already follow the unknowns.
    for (int32_t l = n; l >= 1; --l) {
        if (indxr[l] != indxc[l]) {
            for (int32_t k = 1; k <= n; ++k) {
                const T t = a[k][indxr[l]];
                a[k][indxr[l]] = a[k][indxc[l]];
                a[k][indxc[l]] = t;
            }
        }
    }
    return VL_OK;
}

}  // namespace

int32_t gaussjD(VlRowMatrix a, int32_t n, VlRowMatrix b, int32_t m)
{
    return GaussJordan<double, double>(a, n, b, m);
}

// Runs the same instantiation as gaussjD, so both give identical results and a change to the
// template reaches both.
int32_t gaussjD2(VlRowMatrix a, int32_t n, VlRowMatrix b, int32_t m)
{
    return GaussJordan<double, double>(a, n, b, m);
}

int32_t gaussjDf(VlRowMatrixF a, int32_t n, VlRowMatrixF b, int32_t m)
{
    return GaussJordan<float, float>(a, n, b, m);
}

// Drops the status of the solve. A caller that has to tell a singular system from a solved one
// uses gaussjDf, which runs the same elimination.
void gaussjDi(VlRowMatrixF a, int32_t n, VlRowMatrixF b, int32_t m)
{
    GaussJordan<float, float>(a, n, b, m);
}

// ---- Double kernels -----------------------------------------------------------

void MTransposeD(VlRowMatrix dst, VlRowMatrix src, int32_t width, int32_t height)
{
    // dst and src must be different matrices: in place, row 1 would overwrite element [1][2]
    // before row 2 reads it. The first count is the number of rows of src.
    if (width <= 0 || height <= 0) {
        return;
    }
    for (int32_t i = 1; i <= height; ++i) {
        for (int32_t j = 1; j <= width; ++j) {
            dst[i][j] = src[j][i];
        }
    }
}

void MMultD(VlRowMatrix C, VlRowMatrix A, VlRowMatrix B, int32_t rowsA, int32_t inner, int32_t rowsB, int32_t colsB)
{
    // rowsB is used only in this test; inner alone bounds the sum. A size of 0 leaves C as it was,
    // unlike the float and int32 products, which write zeros for an empty inner size.
    if (rowsA <= 0 || inner <= 0 || rowsB <= 0 || colsB <= 0) {
        return;
    }
    for (int32_t i = 1; i <= rowsA; ++i) {
        for (int32_t j = 1; j <= colsB; ++j) {
            double sum = 0.0;
            for (int32_t k = 1; k <= inner; ++k) {
                sum += A[i][k] * B[k][j];
            }
            C[i][j] = sum;
        }
    }
}

void MMultDwOffset(VlRowMatrix C, VlRowMatrix A, VlRowMatrix B, int32_t rowEnd, int32_t inner, int32_t /*ignored*/,
                   int32_t colEnd, int16_t rowStart, int16_t colStart)
{
    // The window is given in absolute, inclusive indices, and results land at those same indices
    // in C, not shifted to its corner. A start beyond its end writes nothing, and an inner size of
    // 0 fills the window with zeros.
    for (int32_t i = rowStart; i <= rowEnd; ++i) {
        for (int32_t j = colStart; j <= colEnd; ++j) {
            double sum = 0.0;
            for (int32_t k = 1; k <= inner; ++k) {
                sum += A[i][k] * B[k][j];
            }
            C[i][j] = sum;
        }
    }
}

void MMultDrow(VlRowMatrix C, VlRowMatrix A, VlRowMatrix B, int32_t r, int32_t m, int32_t check, int32_t c)
{
    if (r <= 0 || m <= 0 || check <= 0 || c <= 0) {
        return;
    }
    for (int32_t k = 1; k <= m; ++k) {
        // c selects both the column read from B and the row written in C. Summing the m values
        // written would give element (r, c) of the matrix product. check only takes part in the
        // guard.
        C[c][k] = A[r][k] * B[k][c];
    }
}

namespace {

// Each element is read before the same position is written and no other position is touched, so C
// may be the same matrix as A or B. Separate element types allow mixes such as int32 minus float
// into float.
template <typename TC, typename TA, typename TB, typename Op>
void ElementWise(TC** C, TA** A, TB** B, int32_t rows, int32_t cols, Op op)
{
    if (rows <= 0 || cols <= 0) {
        return;
    }
    for (int32_t i = 1; i <= rows; ++i) {
        for (int32_t j = 1; j <= cols; ++j) {
            C[i][j] = op(A[i][j], B[i][j]);
        }
    }
}

// The in-place case dst == src works for the same reason, and MzeroD depends on it by passing its
// matrix twice.
template <typename T, typename Op>
void Unary(T** dst, T** src, int32_t rows, int32_t cols, Op op)
{
    if (rows <= 0 || cols <= 0) {
        return;
    }
    for (int32_t i = 1; i <= rows; ++i) {
        for (int32_t j = 1; j <= cols; ++j) {
            dst[i][j] = op(src[i][j]);
        }
    }
}

// Signed overflow is undefined in C++, so the sum is formed in unsigned arithmetic and wraps
// modulo 2^32: INT32_MAX + 1 gives INT32_MIN.
int32_t WrapAdd(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

int32_t WrapSub(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Keeps the low 32 bits of the product, so 65536 * 65536 gives 0.
int32_t WrapMul(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

}  // namespace

void MAddD(VlRowMatrix C, VlRowMatrix A, VlRowMatrix B, int32_t rows, int32_t cols)
{
    ElementWise(C, A, B, rows, cols, [](double a, double b) { return a + b; });
}

void MSubstructD(VlRowMatrix C, VlRowMatrix A, VlRowMatrix B, int32_t rows, int32_t cols)
{
    ElementWise(C, A, B, rows, cols, [](double a, double b) { return a - b; });
}

void MzeroD(VlRowMatrix m, int32_t rows, int32_t cols)
{
    Unary(m, m, rows, cols, [](double) { return 0.0; });
}

void MABSVALD(VlRowMatrix dst, VlRowMatrix src, int32_t rows, int32_t cols)
{
    // -0.0 is not less than 0.0, so it keeps its sign bit, and a NaN passes through unchanged.
    Unary(dst, src, rows, cols, [](double v) { return v < 0.0 ? -v : v; });
}

void VlMathDmatrix2Float(float* dst, VlRowMatrix src, uint32_t rows, uint32_t cols)
{
    for (uint32_t i = 1; i <= rows; ++i) {
        for (uint32_t j = 1; j <= cols; ++j) {
            // Shifts from 1-based matrix indices to a 0-based flat array: with 3 columns, element
            // (2, 2) goes to 1 * 3 + 1 = 4. Values are rounded to float, so a trip through both
            // conversions keeps only float precision.
            dst[(i - 1) * cols + (j - 1)] = static_cast<float>(src[i][j]);
        }
    }
}

void VlMathFloat2Dmatrix(VlRowMatrix dst, const float* src, uint32_t rows, uint32_t cols)
{
    for (uint32_t i = 1; i <= rows; ++i) {
        for (uint32_t j = 1; j <= cols; ++j) {
            dst[i][j] = static_cast<double>(src[(i - 1) * cols + (j - 1)]);
        }
    }
}

// ---- Float and int32 kernels --------------------------------------------------

namespace {

// C[i][j] = finish(sum over k of term(A[i][k], B[k][j])), sums of type Acc from
// zero; an inner size <= 0 gives finish(0).
template <typename Acc, typename TC, typename TA, typename TB, typename Term, typename Finish>
void Product(TC** C, TA** A, TB** B, int32_t rows, int32_t inner, int32_t cols, Term term, Finish finish)
{
    // Unlike rows and cols, inner is not tested, so an empty sum still overwrites C. C must not be
    // A or B, because row i of A is read again for each column after C[i][j] has been written.
    if (rows <= 0 || cols <= 0) {
        return;
    }
    for (int32_t i = 1; i <= rows; ++i) {
        for (int32_t j = 1; j <= cols; ++j) {
            // Acc appears in no parameter and cannot be deduced, which is why it comes first in
            // the template list and callers name it.
            Acc sum = 0;
            for (int32_t k = 1; k <= inner; ++k) {
                // term receives the running sum and returns the new one, so the int32 callers can
                // make the addition wrap too, not only the product.
                sum = term(sum, A[i][k], B[k][j]);
            }
            C[i][j] = finish(sum);
        }
    }
}

// A shift by 32 or more is undefined for int32, so it is held at 31, which gives 0 for values from
// zero up and -1 for negative ones. Negative values round downwards: -17 >> 2 is -5.
int32_t ArithmeticShift(int32_t v, uint32_t s)
{
    return v >> (s > 31 ? 31 : s);
}

}  // namespace

void MSubstructDfif(VlRowMatrixF C, VlRowMatrixI A, VlRowMatrixF B, int32_t rows, int32_t cols, int32_t d)
{
    const float divisor = static_cast<float>(d);
    // The difference is formed in float, so an int32 beyond 2^24 may be rounded before the
    // subtraction. A d of 0 gives infinities or NaN under IEEE arithmetic.
    ElementWise(C, A, B, rows, cols, [divisor](int32_t a, float b) { return (static_cast<float>(a) - b) / divisor; });
}

void MABSVALf(VlRowMatrixF dst, VlRowMatrixF src, int32_t rows, int32_t cols)
{
    Unary(dst, src, rows, cols, [](float v) { return v < 0.0f ? -v : v; });
}

void MABSVALi(VlRowMatrixI dst, VlRowMatrixI src, int32_t rows, int32_t cols)
{
    // Negation goes through WrapSub because -INT32_MIN does not fit; the wrapped result is
    // INT32_MIN again.
    Unary(dst, src, rows, cols, [](int32_t v) { return v < 0 ? WrapSub(0, v) : v; });
}

void MTransposeDi(VlRowMatrixI dst, VlRowMatrixI src, int32_t rows, int32_t cols)
{
    // dst needs cols rows of rows elements and, for matrices larger than one element, must not be
    // src.
    for (int32_t i = 1; i <= rows; ++i) {
        for (int32_t j = 1; j <= cols; ++j) {
            dst[j][i] = src[i][j];
        }
    }
}

void MTransposeDf(VlRowMatrixF dst, VlRowMatrixF src, int32_t rows, int32_t cols)
{
    for (int32_t i = 1; i <= rows; ++i) {
        for (int32_t j = 1; j <= cols; ++j) {
            dst[j][i] = src[i][j];
        }
    }
}

void MMultDi(VlRowMatrixI C, VlRowMatrixI A, VlRowMatrixI B, int32_t rows, int32_t inner, int32_t /*rowsB*/,
             int32_t cols)
{
    // Both the product and the running sum wrap modulo 2^32, so the order of the terms cannot
    // change the result.
    Product<int32_t>(
        C, A, B, rows, inner, cols, [](int32_t s, int32_t a, int32_t b) { return WrapAdd(s, WrapMul(a, b)); },
        [](int32_t s) { return s; });
}

void MMultDffi2(VlRowMatrixF C, VlRowMatrixF A, VlRowMatrixI B, int32_t rows, int32_t inner, int32_t /*rowsB*/,
                int32_t cols)
{
    // Integers are converted before the product, and those beyond 2^24 may round: 16777217 becomes
    // 16777216.0f. The sum is kept in float, so rounding depends on the order of k.
    Product<float>(
        C, A, B, rows, inner, cols, [](float s, float a, int32_t b) { return s + a * static_cast<float>(b); },
        [](float s) { return s; });
}

void MMultDfif(VlRowMatrixF C, VlRowMatrixI A, VlRowMatrixF B, int32_t rows, int32_t inner, int32_t /*rowsB*/,
               int32_t cols)
{
    Product<float>(
        C, A, B, rows, inner, cols, [](float s, int32_t a, float b) { return s + static_cast<float>(a) * b; },
        [](float s) { return s; });
}

void MMultDf(VlRowMatrixF C, VlRowMatrixF A, VlRowMatrixF B, int32_t rows, int32_t inner, int32_t /*rowsB*/,
             int32_t cols)
{
    Product<float>(
        C, A, B, rows, inner, cols, [](float s, float a, float b) { return s + a * b; }, [](float s) { return s; });
}

void MMultDii2(VlRowMatrixI C, VlRowMatrixI A, VlRowMatrixI B, int32_t rows, int32_t inner, int32_t /*rowsB*/,
               int32_t cols, uint32_t s)
{
    // The shift is applied twice, to each A before its product and to the sum afterwards. This
    // keeps intermediate values smaller but drops the low s bits of each A, so the result can
    // differ from a single shift by 2s at the end.
    Product<int32_t>(
        C, A, B, rows, inner, cols,
        [s](int32_t sum, int32_t a, int32_t b) { return WrapAdd(sum, WrapMul(ArithmeticShift(a, s), b)); },
        [s](int32_t sum) { return ArithmeticShift(sum, s); });
}

void MMultDi2(VlRowMatrixI C, VlRowMatrixI A, VlRowMatrixI B, int32_t rows, int32_t inner, int32_t rowsB, int32_t cols,
              uint32_t s)
{
    MMultDii2(C, A, B, rows, inner, rowsB, cols, s);
}

void MSubstructDf(VlRowMatrixF C, VlRowMatrixF A, VlRowMatrixF B, int32_t rows, int32_t cols)
{
    ElementWise(C, A, B, rows, cols, [](float a, float b) { return a - b; });
}

void MSubstructDi(VlRowMatrixI C, VlRowMatrixI A, VlRowMatrixI B, int32_t rows, int32_t cols)
{
    ElementWise(C, A, B, rows, cols, WrapSub);
}

// The names say addition; nothing in the engine calls these two.
void MAddDf(VlRowMatrixF C, VlRowMatrixF A, VlRowMatrixF B, int32_t rows, int32_t cols)
{
    ElementWise(C, A, B, rows, cols, [](float a, float b) { return a + b; });
}

void MAddDi(VlRowMatrixI C, VlRowMatrixI A, VlRowMatrixI B, int32_t rows, int32_t cols)
{
    ElementWise(C, A, B, rows, cols, WrapAdd);
}

void MMultDiif(VlRowMatrixF C, VlRowMatrixI A, VlRowMatrixI B, int32_t rows, int32_t inner, int32_t /*rowsB*/,
               int32_t cols, double scale)
{
    // scale enters three times, once in each term and twice in the final step, so the result is
    // scale^3 times the plain product. The sum is in double and is rounded to float only at the
    // end.
    Product<double>(
        C, A, B, rows, inner, cols,
        [scale](double s, int32_t a, int32_t b) {
            return s + (static_cast<double>(a) * scale) * static_cast<double>(b);
        },
        [scale](double s) { return static_cast<float>(s * scale * scale); });
}

void MMultDffi(VlRowMatrixF C, VlRowMatrixF A, VlRowMatrixI B, int32_t rows, int32_t inner, int32_t /*rowsB*/,
               int32_t cols, double scale)
{
    // Here scale enters once, after the float sum is complete; the last product is formed in
    // double before it is rounded.
    Product<float>(
        C, A, B, rows, inner, cols, [](float s, float a, int32_t b) { return s + a * static_cast<float>(b); },
        [scale](float s) { return static_cast<float>(scale * static_cast<double>(s)); });
}

int32_t DiagVec2Matrix(const int32_t* v, int32_t n, int32_t* out)
{
    // v may be null only when n is not positive, since no diagonal element is then read.
    if (out == nullptr || (v == nullptr && n > 0)) {
        return VL_ERR_NO_SOLUTION;
    }
    // n must fit in 16 bits, as the count is narrowed here. The product count * count is still
    // formed in int.
    const int16_t count = static_cast<int16_t>(n);
    for (int32_t i = 0; i < count * count; ++i) {
        out[i] = 0;
    }
    for (int32_t i = 0; i < count; ++i) {
        // A step of count + 1 moves one row down and one column right: for n = 3 the diagonal lies
        // at 0, 4 and 8.
        out[i * (count + 1)] = v[i];
    }
    return VL_OK;
}

// ---- Fits and output --------------------------------------------------------

int32_t polyfit2D_Dbl_Dtime(const double* x, const double* y, int32_t n, double* a, double* b)
{
    double sx = 0.0;
    double sy = 0.0;
    double sxy = 0.0;
    double sxx = 0.0;
    for (int32_t k = 0; k < n; ++k) {
        sx += x[k];
        sy += y[k];
        sxy += x[k] * y[k];
        sxx += x[k] * x[k];
    }
    const double sx2 = n > 0 ? sx * sx : 0.0;
    // d equals n times the sum of squared distances of x from its mean, so it vanishes when all x
    // are equal. For x = {1, 2, 3} and y = {2, 4, 6} it is 3 * 14 - 36 = 6, which gives b = (3 *
    // 28 - 6 * 12) / 6 = 2 and a = 0.
    const double d = n * sxx - sx2;
    // The limit is absolute and so depends on the unit of x: three points 1e-6 apart around 0 give
    // d = 6e-12 and are refused. An n of 0 ends here too, with *a and *b untouched.
    if (std::fabs(d) < 1e-10) {
        return VL_ERR_NO_SOLUTION;
    }
    *a = (sxx * sy - sx * sxy) / d;
    *b = (n * sxy - sx * sy) / d;
    return VL_OK;
}

int32_t polyfit2D_Dbl(const int16_t* x, const double* y, int32_t n, double* a, double* b)
{
    const int16_t count = static_cast<int16_t>(n);
    double sx = 0.0;
    double sy = 0.0;
    double sxy = 0.0;
    double sxx = 0.0;
    for (int16_t k = 0; k < count; ++k) {
        sx += x[k];
        sy += y[k];
        sxy += x[k] * y[k];
        // The square of an int16 is at most 2^30, so the integer product is exact before it joins
        // the double sum.
        sxx += static_cast<int32_t>(x[k]) * x[k];
    }
    // x must hold at least two different values, or d is 0.
    const double d = count * sxx - sx * sx;
    *a = (sxx * sy - sx * sxy) / d;
    *b = (count * sxy - sx * sy) / d;
    return VL_OK;
}

int32_t polyVal2D_Dbl(const int16_t* x, double* out, int32_t n, const double* a, const double* b)
{
    // n must fit in 16 bits; a count of 0 leaves out untouched.
    const int16_t count = static_cast<int16_t>(n);
    for (int16_t k = 0; k < count; ++k) {
        out[k] = *a + x[k] * *b;
    }
    return VL_OK;
}

int32_t polyVal2D_Dbl_Dtime(const double* x, double* out, int32_t n, const double* a, const double* b)
{
    // The 16-bit count applies here as well, although x is double.
    const int16_t count = static_cast<int16_t>(n);
    for (int16_t k = 0; k < count; ++k) {
        out[k] = *a + x[k] * *b;
    }
    return VL_OK;
}

int32_t SaveDoubleMatrix(const char* directory, const char* name, int32_t index, VlRowMatrix m, int32_t rows,
                         int32_t cols)
{
    // A missing matrix means there is nothing to save, so this comes before the argument checks
    // and creates no file.
    if (m == nullptr) {
        return VL_OK;
    }
    if (directory == nullptr || name == nullptr) {
        return VL_ERR_ARGUMENT;
    }
    char path[VLFILE_PATH_SIZE];
    // snprintf returns the length the full path would need, which is how a cut is detected below.
    // %04d pads but does not shorten: 7 becomes 0007 and 12345 stays 12345.
    const int written =
        std::snprintf(path, sizeof(path), "%s%s%s%04d.txt", directory, VLFILE_DIR_DELIMITER, name, index);
    if (written < 0 || static_cast<size_t>(written) >= sizeof(path)) {
        return VL_ERR_ARGUMENT;  // a cut path would name another file
    }
    VlFileHandle file{};
    const int32_t opened = VlFileOpen(path, &file, VLFILE_TYPE_TEXT, VLFILE_ACCESS_WRITE);
    if (opened != VL_OK) {
        return opened;
    }
    // A failed write ends both loops through this flag, and control still reaches the close, so
    // the handle is not leaked.
    bool ok = true;
    for (int16_t i = 1; ok && i <= rows; ++i) {
        for (int16_t j = 1; ok && j <= cols; ++j) {
            ok = VlFprintf(file, "%f\t", m[i][j]) > 0;
        }
        if (ok) {
            ok = VlFprintf(file, "\n") > 0;
        }
    }
    return VlFileClose(&file);
}

namespace {

// Radix-2 transform in place on n complex values: bit-reversal reordering,
// then butterflies over spans of 2, 4, ... values with the twiddle recurrence
// wpr = -2 sin^2(theta/2), wpi = sin(theta). sign +1 uses the negative exponent.
void fourD(VlComplexDouble* data, uint32_t n, int32_t sign)
{
    // j is the bit reversal of i. Swapping only when j > i exchanges each pair once; a second swap
    // would undo it. For n = 8 the pairs are (1, 4) and (3, 6).
    for (uint32_t i = 0, j = 0; i < n; ++i) {
        if (j > i) {
            std::swap(data[i], data[j]);
        }
        // Adds one to j from the top bit down: set bits are cleared and the carry moves right. For
        // n = 8, j goes 0, 4, 2, 6, 1 and so on. After the last i, m reaches 0, which the m >= 1
        // test needs in order to stop.
        uint32_t m = n >> 1;
        while (m >= 1 && (j & m) != 0) {
            j ^= m;
            m >>= 1;
        }
        j |= m;
    }
    for (uint32_t half = 1; half < n; half <<= 1) {
        const uint32_t span = half << 1;  // values per butterfly group
        // The sign of the angle is the only difference between the two directions. With sign +1
        // and a span of 4 it is -pi/2.
        const double theta = (-6.28318530717959 / span) * sign;
        const double s = std::sin(0.5 * theta);
        const double wpr = -2.0 * s * s;
        const double wpi = std::sin(theta);
        double wr = 1.0;
        double wi = 0.0;
        // The twiddle loop is outside and the group loop inside, so each factor serves all groups
        // of a stage and the recurrence takes only half steps.
        for (uint32_t m = 0; m < half; ++m) {
            for (uint32_t i = m; i < n; i += span) {
                const uint32_t k = i + half;
                const double tempr = wr * data[k].re - wi * data[k].im;
                const double tempi = wr * data[k].im + wi * data[k].re;
                // The lower value is written first because it needs data[i] before the sum below
                // changes it.
                data[k].re = data[i].re - tempr;
                data[k].im = data[i].im - tempi;
                data[i].re += tempr;
                data[i].im += tempi;
            }
            // The old wr is kept for the wi line. For a span of 4, wpr and wpi are both -1, so (1,
            // 0) advances to (0, -1), that is, to -i.
            const double wtemp = wr;
            wr = wtemp * wpr - wi * wpi + wr;
            wi = wi * wpr + wtemp * wpi + wi;
        }
    }
}

constexpr int32_t kFftdMaxLog2 = 12;  // 4096 values, the size of the original scratch

int32_t TransformD(const VlComplexDouble* in, VlComplexDouble* out, int32_t log2n, int32_t sign)
{
    if (in == nullptr || out == nullptr || log2n < 0 || log2n > kFftdMaxLog2) {
        return -1;
    }
    const uint32_t n = 1u << log2n;
    // Transformed in the output itself: no scratch block is needed.
    std::memmove(out, in, sizeof(VlComplexDouble) * n);
    fourD(out, n, sign);
    // Both directions divide by n, so FFTD followed by IFFTD returns the input divided by n, and a
    // caller wanting the original must multiply by n once.
    for (uint32_t i = 0; i < n; ++i) {
        out[i].re /= n;
        out[i].im /= n;
    }
    // Success is 1 here, so comparing the result with VL_OK, as for the other functions, would
    // misread it.
    return 1;
}

}  // namespace

int32_t FFTD(const VlComplexDouble* in, VlComplexDouble* out, int32_t log2n)
{
    return TransformD(in, out, log2n, 1);
}

int32_t IFFTD(const VlComplexDouble* in, VlComplexDouble* out, int32_t log2n)
{
    return TransformD(in, out, log2n, -1);
}
