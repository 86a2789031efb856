// The reference a user would otherwise pick: a textbook parallel-code-phase
// search in single precision over FFTW. For each PRN and Doppler bin, each
// coherent block of 1..16 ms is wiped off, transformed, multiplied by the
// conjugate code spectrum, transformed back, and its power summed over the
// non-coherent blocks; the peak over the noise mean gives the SNR.
#pragma once

#include <cstdint>
#include <vector>

struct FftwPeak {
    int prn;
    double codeChips;
    double dopplerHz;
    double snrDb;
};

// samples: complex baseband at 1.024 MHz (I, Q interleaved floats).
std::vector<FftwPeak> FftwSearch(const std::vector<float>& samples, int ms, int coherentMs, double minHz, double maxHz,
                                 const std::vector<int>& prns);
// The chip's 2-bit capture to floats (levels 3 - 2v).
std::vector<float> FftwUnpack2Bit(const std::vector<uint8_t>& raw, int ms);
