// The ideal detector the table is compared with: M independent cells, each a
// sum of K unit-noise complex powers (K = 1 coherent, K blocks non-coherent),
// a threshold set for a false-alarm probability per strip, and the C/N0 at
// which the true cell crosses it half the time.
#pragma once

#include <cstdint>

// P(Gamma(k, 1) > x): the chance that k unit exponentials sum above x.
double IdealGammaTail(int32_t k, double x);
// P(sum of k unit-noise powers with total signal energy a exceeds x).
double IdealNoncentralTail(int32_t k, double a, double x);
// Threshold on the sum for a false-alarm probability pfa over m cells.
double IdealThreshold(int32_t k, int32_t m, double pfa);
// C/N0 (dB-Hz) at which the ideal detector of k blocks over t seconds
// detects with probability 0.5 at that false-alarm rate.
double IdealCn0ForHalf(int32_t k, int32_t m, double pfa, double seconds);
// The same for a detection probability pd.
double IdealCn0ForPd(int32_t k, int32_t m, double pfa, double seconds, double pd);
