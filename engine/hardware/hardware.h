// The hardware object: the engine's one handle of the correlator chip. Owns
// its record, life cycle, chip identification and per-chip definitions, the
// power, reset and error-recovery sequences, the platform RF settings and
// the HARDWARE properties. Programs the chip only through the register
// layer and the driver channel; keeps no lock (the engine core orders use).
#pragma once

#include <cstdint>

struct VlHardware;
struct VlRfFrontEnd;
struct VlSoftSerial;

// One chip's definition; a null slot means the chip lacks the operation.
struct VlGpsHwDef {
    const char* rfFrontEnd;  // RF front-end name
    const char* rfCs;        // pin names
    const char* rfClk;
    const char* rfData;
    const char* rfReset;
    const void* reserved1;  // never read
    const void* reserved2;
    int32_t (*AgcTime)(VlHardware* pHw, uint32_t* pTime, uint32_t flag);
    int32_t (*IoCfgDefault)(VlHardware* pHw, uint32_t* pLow, uint32_t* pHigh);
    int32_t (*IoCfgSet)(VlHardware* pHw, uint32_t* pImage, uint32_t pin, uint32_t width, uint32_t level);
    int32_t (*AlignSnapSize)(VlHardware* pHw, uint32_t* pBytes);
    int32_t (*IsResetLevelSupported)(VlHardware* pHw, uint32_t level);
    int32_t (*ClockSelect)(VlHardware* pHw, uint32_t* pImage, uint32_t a, uint32_t b);
    int32_t (*PowerSaveBetweenSnaps)(VlHardware* pHw, uint32_t settings);
};

constexpr uint32_t VL_HW_VERSION_NAME_MAX = 50;  // characters
constexpr uint32_t VL_HW_TCXO_DEFAULT_HZ = 16368000;
constexpr uint32_t VL_HW_PIN_CHIP_IO = 0x8000000;  // pin code flag: a KIO_Cfg pin

struct VlHardware {
    char versionName[52];
    int32_t driverHandle;
    uint32_t armedSnapBytes;
    uint8_t snapKind;  // 0 raw samples, 1 correlator strips
    uint8_t blockMode;
    uint32_t tcxoFrequency;  // Hz
    uint32_t indexHop;
    uint32_t maxHops;
    uint32_t divN[4], divA[4], divR[4], divF[4];
    uint32_t snapBlockSize;  // bytes
    VlRfFrontEnd* pRfFrontEnd;
    uint16_t rawSamplesPerMs;
    uint16_t rawSampleBits;
    uint16_t corrChannels;
    uint8_t corrGates;
    uint8_t corrTimeSampleMs;
    uint32_t corrSnapMs;
    const VlGpsHwDef* pDef;
    VlSoftSerial* pSoftSerial;
    uint32_t pinCs, pinClk, pinData, pinReset;
    uint32_t ioImage[2];
    uint32_t cpuPatch;
    uint64_t hiResStartTicks;
    uint64_t hiResStartCounter;
};

extern const VlGpsHwDef gVlGpsHwVLsnap;
// Overrun-interrupt disable flag (HARDWARE/DISABLE-OVERRUN-INTERRUPT) and
// the RF frequency lock flag (stored, read by nothing).
extern uint8_t gVlHwDisableOverrunInterrupt;
extern uint8_t gVlHwRfFreqLock;

int32_t VlHardwareCreate(VlHardware** ppHw);
int32_t VlHardwareCreate2ndPhase(VlHardware* pHw);
int32_t VlHardwareInit(VlHardware* pHw, uint8_t resetFirst);
int32_t VlHardwareSetDefaults(VlHardware* pHw);
int32_t VlHardwareDestroy(VlHardware** ppHw);
int32_t VlHardwareReset(VlHardware* pHw, uint32_t level);
int32_t VlHardwareSemiReset(VlHardware* pHw, float driftPpm, const volatile uint8_t* pAbort);
int32_t VlHardwareHandleError(VlHardware* pHw, float driftPpm, uint32_t unused, uint8_t quiet,
                              const volatile uint8_t* pAbort);
int32_t VlHardwareCancelSnapRecovery(VlHardware* pHw, uint32_t waitBoundMs, uint32_t unused);
int32_t ReadHardwareVersion(VlHardware* pHw);
int32_t VlHardwareReadHardwareVersion(VlHardware* pHw);
int32_t VlHardwareVersion(VlHardware* pHw, const char** ppName);
int32_t VlHardwarePowerOn(VlHardware* pHw);
int32_t VlHardwarePowerOff(VlHardware* pHw);
int32_t VlHardwarePowerUp();
int32_t VlHardwarePowerDown();
int32_t VlHardwareIsPowerDown(VlHardware* pHw, uint8_t* pDown);
int32_t VlHardwarePowerUpToDefaults(VlHardware* pHw, float driftPpm, uint8_t advanceHop);
int32_t VlHardwareResumeClear(VlHardware* pHw);
int32_t SetQuantizationBits(VlHardware* pHw);
int32_t SetRFReg(VlHardware* pHw, uint32_t rfGainWord);
int32_t VlHardwareHostGpioWrite(VlHardware* pHw, uint32_t pin, uint32_t level);
int32_t VlHardwareHostGpioRead(VlHardware* pHw, uint32_t pin, uint32_t* pLevel);
