// Acquisition measurement records shared by the correlation engines, the
// operating modes and the navigation solution: one satellite's result
// (SVDataCoarse) and the measurement set of one capture (RawResults), with
// the small copy, pick, look-up, sort and clear operations on them.
// Uses the runtime's GPS time and the DSP heap sort. Plain in-memory records:
// never a file or wire format; nothing here allocates or fails.
#pragma once

#include <cstdint>
#include <type_traits>

#include "engine/runtime/gps_time.h"

// Kind byte of SVDataCoarse.
constexpr uint8_t VL_MEASURE_KIND_OTHER = 0;     // non-coherent searches and strip correlation
constexpr uint8_t VL_MEASURE_KIND_COHERENT = 1;  // coherent strip correlation, weak-signal search

// Status of SVDataCoarse.
constexpr int16_t VL_MEASURE_FOUND = 0;
constexpr int16_t VL_MEASURE_NOT_FOUND = 2;  // searched only: code phase, Doppler and SNR 0
constexpr int16_t VL_MEASURE_WEAK = 3;       // found, below the engine's confidence level
constexpr int16_t VL_MEASURE_CONFIRMED = 4;  // marks of the autonomous search
constexpr int16_t VL_MEASURE_DISCARDED = 5;
constexpr int16_t VL_MEASURE_UNCONFIRMED = 6;

constexpr int32_t VL_RAW_RESULTS_MAX = 33;  // measurements in one set

// The acquisition result of one satellite.
struct SVDataCoarse {
    uint8_t kind;           // VL_MEASURE_KIND_*
    uint8_t prn;            // 1..37
    int16_t status;         // VL_MEASURE_*
    float codePhase;        // chips, 0..1023
    float doppler;          // Hz as searched (receiver drift included)
    float snr;              // dB
    int16_t rankWord1;      // owned by the measurement ranking (rejects above 122)
    int16_t rankWord2;      // owned by the measurement ranking
    int16_t integrationMs;  // coherent plus non-coherent integration
};
static_assert(std::is_standard_layout_v<SVDataCoarse>);

// The measurement set of one capture.
struct RawResults {
    uint8_t valid;  // 1 when at least one measurement
    uint8_t reserved1;
    int16_t reserved2;
    AgpsTime time;     // GPS time of the capture start
    float clockDrift;  // ppm
    uint16_t count;    // valid entries of measurements
    SVDataCoarse measurements[VL_RAW_RESULTS_MAX];
    uint16_t integrationMs;  // integration of the whole set
    uint8_t processed;       // set by the modes when the filling job has finished
    uint16_t appendedCount;  // measurements placed behind count by the ephemeris ordering
};
static_assert(std::is_standard_layout_v<RawResults>);

// Copies count records field by field; count <= 0 copies nothing. The lists
// must not overlap.
int32_t Copy_SVDataCoarse(const SVDataCoarse* source, SVDataCoarse* destination, int32_t count);
// Copies the stronger of a and b (ties to a) into destination when its SNR is
// above 0; else leaves destination unchanged. Returns 0.
int32_t Compare_2_Measure_SNR(const SVDataCoarse* a, const SVDataCoarse* b, SVDataCoarse* destination);
// *ppFound = first entry of list[0..count) with that PRN; untouched when none.
int32_t GetSatMeasurements(SVDataCoarse* list, int32_t count, uint8_t prn, SVDataCoarse** ppFound);
// Puts the m strongest of list[0..n) first, strongest first (PRN, status, code
// phase, Doppler and SNR move; the other fields stay with the slot). index[0]
// becomes the first position whose SNR is below threshold + 3.5 dB, or -1.
// scratch holds m records, index and snrs n entries; m <= n.
int32_t sortRawResultsBySNR(int32_t n, float thresholdDb, int32_t m, SVDataCoarse* list, SVDataCoarse* scratch,
                            int16_t* index, float* snrs);
// Clears PRN, status, code phase, Doppler and SNR of the first count records.
int32_t VlAgpsMeasureReset(SVDataCoarse* list, int32_t count);
