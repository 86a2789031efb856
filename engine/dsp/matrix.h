// Row-pointer matrices of the navigation solution: VlRowMatrix (1-based rows
// and columns), its layouts (one allocated block, or caller storage), and the
// library on it: full-pivot Gauss-Jordan, transposes, products, sums, magnitudes
// in double, float and int32, flat float conversion, straight-line fits, a text
// dump and a double FFT. Uses the runtime's memory and files. Only dmatrix and
// ivector allocate; the solvers keep their pivot bookkeeping on the stack.
#pragma once

#include <cstddef>
#include <cstdint>

// m[i] is the row pointer of row i (1..rows) and m[i][j] element j (1..cols);
// slot 0 and element 0 of each row are never used. m[i][1] lies one element
// past m[i] and m[i+1] = m[i] + cols. The element type is the caller's knowledge.
using VlRowMatrix = double**;
using VlRowMatrixF = float**;
using VlRowMatrixI = int32_t**;

struct VlComplexDouble {
    double re;
    double im;
};

constexpr int32_t VL_ERR_NO_SOLUTION = -6;  // singular matrix, bad size or degenerate fit

// Largest n of the double, float and int Gauss-Jordan solvers (stack bookkeeping).
constexpr int32_t kVlRowMatrixMaxSolve = 128;
// dmatrix2 reserves 32 bytes of row pointers per row; enough for rows + 1
// pointers of up to 16 bytes each.
constexpr uint32_t kVlRowMatrixPointerBytesPerRow = 32;
static_assert(sizeof(double*) * 2 <= kVlRowMatrixPointerBytesPerRow);
// dmatrix2f and dmatrix2i reserve two pointers per row (8 bytes on the phone).
constexpr uint32_t kVlRowMatrixFPointerBytesPerRow = 2 * sizeof(float*);

// Storage that dmatrix2 (rows, cols, storage) needs (never less than the slots 0 and 1).
constexpr size_t VlRowMatrixStorageBytes(int32_t rows, int32_t cols)
{
    const size_t bytes = size_t{kVlRowMatrixPointerBytesPerRow} * static_cast<size_t>(rows) +
                         sizeof(double) * static_cast<size_t>(rows) * static_cast<size_t>(cols) + sizeof(double);
    return bytes < 2 * sizeof(double*) ? 2 * sizeof(double*) : bytes;
}
// Storage that dmatrix2f and dmatrix2i need (never less than the slots 0 and 1).
constexpr size_t VlRowMatrixFStorageBytes(int32_t rows, int32_t cols)
{
    const size_t bytes = size_t{kVlRowMatrixFPointerBytesPerRow} * static_cast<size_t>(rows) +
                         sizeof(float) * static_cast<size_t>(rows) * static_cast<size_t>(cols) + sizeof(float);
    return bytes < 2 * sizeof(float*) ? 2 * sizeof(float*) : bytes;
}

// ---- Construction and release ------------------------------------------------
// One zero-filled block (owner "DSP", object "dmatrix"); rowLow and colLow must
// be 1 (null otherwise or on allocation failure). rowHigh < rowLow gives the
// bare block.
VlRowMatrix dmatrix(int32_t rowLow, int32_t rowHigh, int32_t colLow, int32_t colHigh);
void free_dmatrix(VlRowMatrix m, int32_t rowLow, int32_t rowHigh, int32_t colLow);
// Lay a matrix over caller storage (VlRowMatrix*StorageBytes); only the row
// pointers are written. Null for null storage, rows < 0 or an address wrap.
VlRowMatrix dmatrix2(int32_t rows, int32_t cols, void* storage);
VlRowMatrixF dmatrix2f(int32_t rows, int32_t cols, void* storage);
VlRowMatrixI dmatrix2i(int32_t rows, int32_t cols, void* storage);
// Zero-filled int32 vector v[low..high] (owner "DSP", object "vector"); low must be 0 or 1.
int32_t* ivector(int32_t low, int32_t high);
void free_ivector(int32_t* v, int32_t low, int32_t high);

// ---- Double matrices (sizes int32, 1-based) ---------------------------------
// a (n x n) becomes its inverse, b (n x m) the solution of a x = b. -6 for a
// size not positive or above kVlRowMatrixMaxSolve, or a pivot of exactly 0.
int32_t gaussjD(VlRowMatrix a, int32_t n, VlRowMatrix b, int32_t m);
int32_t gaussjD2(VlRowMatrix a, int32_t n, VlRowMatrix b, int32_t m);
// src is width x height; dst[i][j] = src[j][i].
void MTransposeD(VlRowMatrix dst, VlRowMatrix src, int32_t width, int32_t height);
// C (rowsA x colsB) = A B; C must differ from A and B.
void MMultD(VlRowMatrix C, VlRowMatrix A, VlRowMatrix B, int32_t rowsA, int32_t inner, int32_t rowsB, int32_t colsB);
void MMultDwOffset(VlRowMatrix C, VlRowMatrix A, VlRowMatrix B, int32_t rowEnd, int32_t inner, int32_t ignored,
                   int32_t colEnd, int16_t rowStart, int16_t colStart);
// C[c][k] = A[r][k] B[k][c] for k = 1..m (element products, no sum).
void MMultDrow(VlRowMatrix C, VlRowMatrix A, VlRowMatrix B, int32_t r, int32_t m, int32_t check, int32_t c);
void MAddD(VlRowMatrix C, VlRowMatrix A, VlRowMatrix B, int32_t rows, int32_t cols);
void MSubstructD(VlRowMatrix C, VlRowMatrix A, VlRowMatrix B, int32_t rows, int32_t cols);
void MzeroD(VlRowMatrix m, int32_t rows, int32_t cols);
void MABSVALD(VlRowMatrix dst, VlRowMatrix src, int32_t rows, int32_t cols);
// Flat row-major float arrays: element (i, j) at (i-1)*cols + (j-1).
void VlMathDmatrix2Float(float* dst, VlRowMatrix src, uint32_t rows, uint32_t cols);
void VlMathFloat2Dmatrix(VlRowMatrix dst, const float* src, uint32_t rows, uint32_t cols);

// ---- Float and int32 matrices (types in the name: D double, Df float, Di int32;
// mixed names list the types of C, A, B) ---------------------------------------
int32_t gaussjDf(VlRowMatrixF a, int32_t n, VlRowMatrixF b, int32_t m);
void gaussjDi(VlRowMatrixF a, int32_t n, VlRowMatrixF b, int32_t m);
void MSubstructDfif(VlRowMatrixF C, VlRowMatrixI A, VlRowMatrixF B, int32_t rows, int32_t cols, int32_t d);
void MABSVALf(VlRowMatrixF dst, VlRowMatrixF src, int32_t rows, int32_t cols);
void MABSVALi(VlRowMatrixI dst, VlRowMatrixI src, int32_t rows, int32_t cols);
// dst[j][i] = src[i][j] for i = 1..rows, j = 1..cols.
void MTransposeDi(VlRowMatrixI dst, VlRowMatrixI src, int32_t rows, int32_t cols);
void MTransposeDf(VlRowMatrixF dst, VlRowMatrixF src, int32_t rows, int32_t cols);
void MMultDi(VlRowMatrixI C, VlRowMatrixI A, VlRowMatrixI B, int32_t rows, int32_t inner, int32_t rowsB, int32_t cols);
void MMultDffi2(VlRowMatrixF C, VlRowMatrixF A, VlRowMatrixI B, int32_t rows, int32_t inner, int32_t rowsB,
                int32_t cols);
void MMultDfif(VlRowMatrixF C, VlRowMatrixI A, VlRowMatrixF B, int32_t rows, int32_t inner, int32_t rowsB,
               int32_t cols);
void MMultDf(VlRowMatrixF C, VlRowMatrixF A, VlRowMatrixF B, int32_t rows, int32_t inner, int32_t rowsB, int32_t cols);
// C = (sum (A >> s) B) >> s, 32-bit sums.
void MMultDii2(VlRowMatrixI C, VlRowMatrixI A, VlRowMatrixI B, int32_t rows, int32_t inner, int32_t rowsB, int32_t cols,
               uint32_t s);
void MMultDi2(VlRowMatrixI C, VlRowMatrixI A, VlRowMatrixI B, int32_t rows, int32_t inner, int32_t rowsB, int32_t cols,
              uint32_t s);
void MSubstructDf(VlRowMatrixF C, VlRowMatrixF A, VlRowMatrixF B, int32_t rows, int32_t cols);
void MSubstructDi(VlRowMatrixI C, VlRowMatrixI A, VlRowMatrixI B, int32_t rows, int32_t cols);
void MAddDf(VlRowMatrixF C, VlRowMatrixF A, VlRowMatrixF B, int32_t rows, int32_t cols);
void MAddDi(VlRowMatrixI C, VlRowMatrixI A, VlRowMatrixI B, int32_t rows, int32_t cols);
void MMultDiif(VlRowMatrixF C, VlRowMatrixI A, VlRowMatrixI B, int32_t rows, int32_t inner, int32_t rowsB, int32_t cols,
               double scale);
void MMultDffi(VlRowMatrixF C, VlRowMatrixF A, VlRowMatrixI B, int32_t rows, int32_t inner, int32_t rowsB, int32_t cols,
               double scale);
// Flat n x n int32 array with v on its diagonal; -6 when out (or v) is null.
int32_t DiagVec2Matrix(const int32_t* v, int32_t n, int32_t* out);

// ---- Fits and output --------------------------------------------------------
// Least-squares line y = a + b x; -6 when the normal determinant is within 1e-10 of 0.
int32_t polyfit2D_Dbl_Dtime(const double* x, const double* y, int32_t n, double* a, double* b);
int32_t polyfit2D_Dbl(const int16_t* x, const double* y, int32_t n, double* a, double* b);
int32_t polyVal2D_Dbl(const int16_t* x, double* out, int32_t n, const double* a, const double* b);
int32_t polyVal2D_Dbl_Dtime(const double* x, double* out, int32_t n, const double* a, const double* b);
// Writes "<directory>/<name><index:04>.txt", one "%f\t" per element, one line
// per row. Returns the close result, or the open failure.
int32_t SaveDoubleMatrix(const char* directory, const char* name, int32_t index, VlRowMatrix m, int32_t rows,
                         int32_t cols);
// DFT / n (FFTD, negative exponent) and inverse DFT / n (IFFTD) of 2^log2n
// values, log2n 0..12; in and out may be the same array. 1, or -1 for a bad size.
int32_t FFTD(const VlComplexDouble* in, VlComplexDouble* out, int32_t log2n);
int32_t IFFTD(const VlComplexDouble* in, VlComplexDouble* out, int32_t log2n);
