// The chip's reading of its own registers: control fields, the channel
// registers (Gold code state -> PRN and code phase, NCO step -> carrier,
// range migration -> period and offset), the packed normalisation register
// and the automatic-gain rule. Written from the register descriptions, not
// from the engine's encoders, so that the two check each other.
#pragma once

#include <cstdint>

struct VlbdrvControl {
    bool singleBit = false;
    int enhanced = 0;  // snap kind: 0 raw samples, 1 correlator strips
    int samplesPerMs = 1024;
    int spanMs = 1;  // time-sample length
    int gates = 1;
    int channels = 1;
    bool snapEnabled = false;
    bool agc = false;
};

VlbdrvControl VlbdrvDecodeControl(uint32_t low, uint32_t high);

// PRN 1..32 and the code phase (chips, half-chip steps) of a Gold code
// register; false when the state is no PRN's.
bool VlbdrvDecodeGold(uint32_t word, int* prn, double* codePhaseChips);

// Frequency (Hz from L1) that a channel's NCO step removes: the step is the
// 24-bit two's complement of -D / 1.023 MHz x (2^24 - 1).
double VlbdrvDecodeCarrier(uint32_t low, uint32_t high);

// Signed migration period (ms; 32767 none) and the milliseconds already passed.
void VlbdrvDecodeMigration(uint32_t word, int* periodMs, int* offsetMs);

// 3-bit normalisation value of a channel in the two register words.
int VlbdrvNormGet(const uint32_t words[2], int channel);
void VlbdrvNormSet(uint32_t words[2], int channel, int value);

// Code phase (chips) of memory gate 0 at the start of a block that begins
// blockStartMs into a strip capture: the window keeps moving from block to
// block, half a chip at every multiple of the signed period on the migration
// clock (offsetMs at the capture start), earlier for a positive period.
double VlbdrvBlockWindowChips(double windowChips, int periodMs, int offsetMs, int blockStartMs);
// The same on a chip whose millisecond is ticksPerMs counter ticks: a block
// then starts off a whole millisecond of receiver time, and the replicas,
// which run on through it, stand that fraction of a code period further.
double VlbdrvBlockReplicaChips(double windowChips, int periodMs, int offsetMs, int blockStartMs, double ticksPerMs);

// Counter ticks in one of the chip's milliseconds: the cycles-in-ms register
// holds them x 10^4 (the TCXO's rate with the drift the engine programmed, so
// a programmed chip counts its milliseconds in GPS time). A register never
// written (0) or far off the nominal rate counts nominal milliseconds.
double VlbdrvTicksPerMs(uint32_t cyclesInMsWord);

// The model's gain rule: the largest shift that keeps the rms of a time
// sample of spanMs at or below 16 LSB in the gate that holds the signal of
// cn0 dB-Hz (0: none, the noise alone), so that a strong signal is not clipped.
int VlbdrvAgcShift(int spanMs, double cn0 = 0.0);

// Chip i of the G1 (x^10 + x^3 + 1) and G2 (x^10 + x^9 + x^8 + x^6 + x^3 +
// x^2 + 1) sequences from the all-ones state, 0..1022.
int VlbdrvG1Chip(int i);
int VlbdrvG2Chip(int i);
