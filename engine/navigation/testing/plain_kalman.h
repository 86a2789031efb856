// Test helper: a plain Kalman filter's arithmetic on nested vectors, written
// from the textbook equations (x = F x, P = F P F' + Q, K = P H' (H P H' +
// R)^-1, P = (I - K H) P) as the tracking filters' independent reference.
// Header-only, test code only.
#pragma once

#include <cmath>
#include <utility>
#include <vector>

namespace plain_kalman {

constexpr int kStates = 12;
using Mat = std::vector<std::vector<double>>;

inline Mat Zeros(int r, int c)
{
    return Mat(r, std::vector<double>(c, 0.0));
}

inline Mat Mul(const Mat& a, const Mat& b)
{
    Mat out = Zeros(static_cast<int>(a.size()), static_cast<int>(b[0].size()));
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t k = 0; k < b.size(); ++k)
            for (size_t j = 0; j < b[0].size(); ++j) out[i][j] += a[i][k] * b[k][j];
    return out;
}

inline Mat T(const Mat& a)
{
    Mat out = Zeros(static_cast<int>(a[0].size()), static_cast<int>(a.size()));
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < a[0].size(); ++j) out[j][i] = a[i][j];
    return out;
}

// Gauss-Jordan with partial pivoting.
inline Mat Inverse(Mat a)
{
    const int n = static_cast<int>(a.size());
    Mat inv = Zeros(n, n);
    for (int i = 0; i < n; ++i) inv[i][i] = 1.0;
    for (int c = 0; c < n; ++c) {
        int p = c;
        for (int r = c + 1; r < n; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
        std::swap(a[c], a[p]);
        std::swap(inv[c], inv[p]);
        const double d = a[c][c];
        for (int j = 0; j < n; ++j) {
            a[c][j] /= d;
            inv[c][j] /= d;
        }
        for (int r = 0; r < n; ++r) {
            if (r == c) continue;
            const double f = a[r][c];
            for (int j = 0; j < n; ++j) {
                a[r][j] -= f * a[c][j];
                inv[r][j] -= f * inv[c][j];
            }
        }
    }
    return inv;
}

// Constant acceleration per axis in the state order east, vE, aE, north,
// vN, aN, up, vU, aU, bias, drift, drift rate.
inline Mat Transition(double dt)
{
    Mat f = Zeros(kStates, kStates);
    for (int i = 0; i < kStates; ++i) f[i][i] = 1.0;
    for (int b = 0; b < kStates; b += 3) {
        f[b][b + 1] = dt;
        f[b][b + 2] = dt * dt / 2.0;
        f[b + 1][b + 2] = dt;
    }
    return f;
}

// One update from the prediction xp, pp with rows h, innovations nu and
// the diagonal r: the state and covariance after it.
inline void Update(const Mat& xp, const Mat& pp, const Mat& h, const Mat& nu, const std::vector<double>& r,
                   std::vector<double>* pX, Mat* pP)
{
    Mat s = Mul(Mul(h, pp), T(h));
    for (size_t i = 0; i < r.size(); ++i) s[i][i] += r[i];
    const Mat k = Mul(Mul(pp, T(h)), Inverse(s));
    const Mat kn = Mul(k, nu);
    pX->assign(kStates, 0.0);
    for (int i = 0; i < kStates; ++i) (*pX)[i] = xp[i][0] + kn[i][0];
    Mat ikh = Mul(k, h);
    for (int i = 0; i < kStates; ++i)
        for (int c = 0; c < kStates; ++c) ikh[i][c] = (i == c ? 1.0 : 0.0) - ikh[i][c];
    *pP = Mul(ikh, pp);
}

}  // namespace plain_kalman
