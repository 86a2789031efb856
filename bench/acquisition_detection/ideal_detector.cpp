// Series forms: the gamma tail as the Poisson sum e^-x sum_{i<k} x^i/i!, the
// non-central tail as a Poisson(a) mixture of gamma tails of k + j.
#include "bench/acquisition_detection/ideal_detector.h"

#include <cmath>

double IdealGammaTail(int32_t k, double x)
{
    if (x <= 0.0) return 1.0;
    double term = std::exp(-x), sum = 0.0;
    for (int32_t i = 0; i < k; ++i) {
        sum += term;
        // The term goes from e^-x x^i/i! to the next i without computing a factorial.
        term *= x / (i + 1);
    }
    return sum > 1.0 ? 1.0 : sum;
}

double IdealNoncentralTail(int32_t k, double a, double x)
{
    double sum = 0.0;
    // The Poisson weights have mean a and deviation sqrt(a), so terms past this limit are
    // negligible; a = 100 stops at j = 270.
    const int32_t limit = static_cast<int32_t>(a + 12.0 * std::sqrt(a + 1.0) + 50.0);
    for (int32_t j = 0; j <= limit; ++j) {
        // Logarithms keep a^j and j! from overflowing; with a = 0 only j = 0 has weight, leaving
        // the plain gamma tail.
        const double weight = std::exp(-a + j * std::log(a > 0 ? a : 1e-300) - std::lgamma(j + 1.0));
        sum += weight * IdealGammaTail(k + j, x);
    }
    return sum > 1.0 ? 1.0 : sum;
}

double IdealThreshold(int32_t k, int32_t m, double pfa)
{
    // Inverts pfa = 1 - (1 - p)^m for independent cells: 0.01 over 100 cells gives about 1.005e-4
    // each.
    const double perCell = 1.0 - std::pow(1.0 - pfa, 1.0 / m);
    double lo = 0.0, hi = 10.0 * k + 200.0;
    for (int i = 0; i < 200; ++i) {
        const double mid = 0.5 * (lo + hi);
        if (IdealGammaTail(k, mid) > perCell)
            lo = mid;
        else
            hi = mid;
    }
    return 0.5 * (lo + hi);
}

double IdealCn0ForHalf(int32_t k, int32_t m, double pfa, double seconds)
{
    return IdealCn0ForPd(k, m, pfa, seconds, 0.5);
}

double IdealCn0ForPd(int32_t k, int32_t m, double pfa, double seconds, double pd)
{
    // The threshold depends on noise alone, so one value serves every C/N0 tried.
    const double x = IdealThreshold(k, m, pfa);
    double lo = -10.0, hi = 60.0;
    for (int i = 0; i < 100; ++i) {
        const double mid = 0.5 * (lo + hi);
        // 20 dB-Hz over 0.256 s gives energy 25.6.
        const double energy = std::pow(10.0, mid / 10.0) * seconds;
        if (IdealNoncentralTail(k, energy, x) < pd)
            lo = mid;
        else
            hi = mid;
    }
    return 0.5 * (lo + hi);
}
