// RF front ends: the three static descriptors (ZOLTA with its built-in
// stream, THIRD_PARTY with a configured stream, UNMANAGED), the choice of a
// front end and its four control pins by name, the pin codes, the stream
// text parser and the initialisation with its retry. The bits go out over
// the soft serial line; never touches the driver directly.
#pragma once

#include <cstdint>

struct VlHardware;

constexpr uint32_t VL_RF_STREAM_MAX = 256;  // words of a configured stream
constexpr uint32_t VL_RF_ZOLTA_WORDS = 75;  // capacity the ZOLTA stream asks for
constexpr uint32_t VL_RF_INIT_RETRIES = 20;

struct VlRfFrontEnd {
    const char* name;
    uint32_t type;      // 1 ZOLTA, 2 THIRD_PARTY, 3 UNMANAGED; also the serial line's type
    uint32_t bitOrder;  // 0 most significant bit first, 1 least
    uint32_t wordWidth;
    uint32_t reserved1;
    uint32_t defaultNcoStep;
    uint32_t loFrequency;  // Hz
    uint32_t reserved2;
    double sdDelta;  // Hz, added to the LO frequency
    uint32_t four;
    int32_t (*GetInitStreamInfo)(uint32_t type, uint32_t* pWords);
    int32_t (*GetInitStream)(VlHardware* pHw, uint32_t type, uint32_t* pWords, uint32_t capacity);
    int32_t (*PreInit)(VlHardware* pHw, uint32_t type);
    uint32_t flags;  // bit 0: reprogram after every power-up
    uint32_t streamWords;
    uint32_t stream[VL_RF_STREAM_MAX];
};

constexpr uint32_t VL_RF_TYPE_ZOLTA = 1;
constexpr uint32_t VL_RF_TYPE_THIRD_PARTY = 2;
constexpr uint32_t VL_RF_TYPE_UNMANAGED = 3;
constexpr uint32_t VL_RF_FLAG_REPROGRAM = 1;

extern VlRfFrontEnd Zolta_RfFrontEnd;
extern VlRfFrontEnd THIRD_PARTY_RfFrontEnd;
extern VlRfFrontEnd UNMANAGED_RfFrontEnd;

int32_t VlRfFrontEndGet(const char* name, VlRfFrontEnd** ppFrontEnd);
// Pin code of a pin name: "GP" bank number, "VLO" number (chip IO), "NA"; -35.
int32_t VlRfPinCode(const char* name, uint32_t* pCode);

int32_t VlHardwareSelectRfFrontEnd(VlHardware* pHw, const char* name);
int32_t VlHardwareGetRfFrontEnd(VlHardware* pHw, const char** ppName);
int32_t VlHardwareRfCsSet(VlHardware* pHw, const char* pin);
int32_t VlHardwareRfClkSet(VlHardware* pHw, const char* pin);
int32_t VlHardwareRfDataSet(VlHardware* pHw, const char* pin);
int32_t VlHardwareRfResetSet(VlHardware* pHw, const char* pin);
int32_t VlHardwareRfInitSequenceSet(VlHardware* pHw, const char* text);
int32_t VlHardwareRfFloSet(VlHardware* pHw, uint32_t hz);
int32_t VlHardwareRfFloGet(VlHardware* pHw, uint32_t* pHz);
int32_t VlHardwareRfSdDeltaSet(VlHardware* pHw, int64_t delta);
int32_t VlHardwareRfSdDeltaGet(VlHardware* pHw, int64_t* pDelta);
int32_t VlHardwareRfSerialInit(VlHardware* pHw);
// abort: the caller's byte; set, it stops the retries.
int32_t VlHardwareInitRfFrontEnd(VlHardware* pHw, uint32_t type, const volatile uint8_t* pAbort);

// Parses "hex:hex,...,$delay_us" tokens into the descriptor's stream; -35.
int32_t VlRfFrontEndInitStreamStringParse(VlRfFrontEnd* pFrontEnd, const char* text);
