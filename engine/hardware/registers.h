// Chip register layer: the register map, how a numbered register becomes one
// or two bus words, the bit-field descriptors of the registers the engine
// composes, and the encoders of the per-channel registers (NCO, Gold code,
// range migration, normalisation) with their defaults. Uses the driver
// channel; every chip access of the hardware subsystem passes through here.
#pragma once

#include <cstdint>

struct VlHardware;

struct VlRegisterDef {
    uint32_t address;  // bus byte address; 0xFFE when the chip lacks it
    uint32_t width;    // bits; above 32 the register is two bus words
    int32_t number;    // the row index, -1 for rows the chip lacks
    uint32_t access;   // 16, 8 or 4 (not consulted)
    uint32_t reserved;
};

constexpr uint32_t VL_REGISTER_COUNT = 89;
extern const VlRegisterDef gVLB700_RegisterDef[VL_REGISTER_COUNT];

enum VlRegisterNumber : uint32_t {
    KControlRegNum = 0,
    KNCOStepRegNum = 1,
    KWinSelRegNum = 2,
    KInPhaseThresholdsRegNum = 3,
    KQuadratureThresholdsRegNum = 4,
    KCyclesInMsRegNum = 5,
    KTimerStartRegNum = 6,
    KNumOfSnapBuffersRegRegNum = 7,
    KCapturedTimerRegNum = 8,
    KWidthControlRegNum = 9,
    KRFInitRegNum = 10,
    KSyncCountRegNum = 13,
    KRTCCompareRegNum = 14,
    KExtSnapDelayRegNum = 15,
    KNormSatRegNum = 16,
    KRTCTimerVal = 17,
    KHwVersionNum = 18,
    KHwSnapChecksumNum = 19,
    KHwSnapHistogramTest = 20,
    KSatNCODataARegNum = 21,
    KSatGoldDataARegNum = 37,
    KSatRangeMigrationARegNum = 53,
    KBSTrackingInfo = 69,
    KBSTrackingIntervalCount = 70,
    KBSTrackingResidue = 71,
    KSnapData = 72,
    KAGPSRawInt = 73,
    KAGPSIntSrc = 74,
    KAGPSIntEn = 75,
    KAGPSIntClr = 76,
    KSatRead = 77,
    KSatReadData = 78,
    KRTCSampled = 79,
    KCLK_Cfg = 80,
    KPLL_Lock = 81,
    KIO_Cfg = 82,
    KPowerDown = 83,
    KBSTrackingHandoverCnt = 84,
    KRfCommandRegNum = 87,   // platform RF command word
    KRfReadBackRegNum = 88,  // platform RF read-back
};

struct VlBitField {
    const char* name;
    uint32_t first;  // over the whole register; 32 and up: the high word
    uint32_t width;
    uint32_t defaultValue;
};

extern const VlBitField VLB750_CONTROL_QUANT_SOURCE;
extern const VlBitField VLB750_CONTROL_SINGLE_BIT;
extern const VlBitField VLB750_CONTROL_DMA_REQ_POL;
extern const VlBitField VLB750_CONTROL_ENHANCED_IN_USE;
extern const VlBitField VLB750_CONTROL_SAMPLES_IN_MS;
extern const VlBitField VLB750_CONTROL_RF_CLK_POL;
extern const VlBitField VLB750_CONTROL_NUM_OF_MS;
extern const VlBitField VLB750_CONTROL_NUM_OF_CORR;
extern const VlBitField VLB750_CONTROL_NUM_OF_SATS;
extern const VlBitField VLB750_CONTROL_SNAPEN;
extern const VlBitField VLB750_CONTROL_TEST_MODE;
extern const VlBitField VLB750_CONTROL_SAMPLE_INPUT;
extern const VlBitField VLB750_CONTROL_AGC_ACTIVE;
extern const VlBitField VLB750_WINSEL_WIN_SEL1;
extern const VlBitField VLB750_WINSEL_WIN_SEL2;
extern const VlBitField VL_SATRANGEMIGRATION_NUMOFMSPERHALFRANGE;
extern const VlBitField VL_SATRANGEMIGRATION_RESERVED;
extern const VlBitField VL_SATRANGEMIGRATION_MSPASSED;
extern const VlBitField VL_SATRANGEMIGRATION_MIGRATIONDIR;

// Replaces a field of a register image (low, high); always 0.
int32_t VlSetBits(uint32_t* pLow, uint32_t* pHigh, const VlBitField& field, uint32_t value);
uint32_t VlGetBits(uint32_t low, uint32_t high, const VlBitField& field);

const char* VLB700_GetRegisterName(int32_t number);

// Register accesses; -8 for a number outside the map or a register the chip
// lacks (address 0xFFE), -1 for null arguments.
int32_t VLB700_ReadRegister(VlHardware* pHw, uint32_t n, uint32_t* pLow, uint32_t* pHigh);
int32_t VLB700_WriteRegister(VlHardware* pHw, uint32_t n, uint32_t low, uint32_t high);
int32_t VLB700_ReadSysRegister(VlHardware* pHw, uint32_t number, uint32_t* pLow, uint32_t* pHigh);

int32_t VLB700_ControlRegSetDefault(VlHardware* pHw);
int32_t VLB700_SetSampleSize(VlHardware* pHw, uint32_t sampleBits, uint32_t samplesPerMs, uint8_t enhanced);
// -8 for a gate count the field cannot express (even, 0, or above 15).
int32_t VLB700_HwEnhanceControlRegSetting(VlHardware* pHw, uint32_t gates, uint32_t timeSampleMs, uint32_t channels,
                                          uint8_t snapKind, uint8_t normalisation);
int32_t VLB700_SetWindowsSel(VlHardware* pHw);
int32_t VLB700_SetSnapBufferData(VlHardware* pHw, uint32_t snapBytes, uint32_t blockSize);
int32_t VLB700_HwSetNCOReg(VlHardware* pHw, uint32_t channel, uint32_t ncoWord);
// -8 for a PRN outside 1..32 (the code-delay table); PRN 0 writes 0.
int32_t VLB700_SetGoldCodeReg(VlHardware* pHw, uint32_t channel, uint32_t prn, double codePhaseChips);
// The register word alone, for the encoder's own checks.
int32_t VLB700_GoldCodeWord(uint32_t prn, double codePhaseChips, uint32_t* pWord);
int32_t VLB700_SetRangeMigrationReg(VlHardware* pHw, uint32_t channel, int16_t migration);
int32_t VLB700_BuildNormCorrelationData(uint32_t channel, uint32_t value, uint32_t accumulator[2]);
uint32_t VLB700_ExtractNormCorrelationData(uint32_t channel, uint32_t low, uint32_t high);
int32_t VLB700_SetDefaultSatNormalization(VlHardware* pHw);
int32_t VLB700_SetDefaultNcoData(VlHardware* pHw);
int32_t VLB700_SetDefaultGoldCode(VlHardware* pHw);
int32_t VLB700_SetDefaultRangeMigration(VlHardware* pHw);
int32_t VLB700_AlignSnapSize(VlHardware* pHw, uint32_t* pBytes, uint32_t unit);
int32_t VLB700_SnapAllowedInterruptsMask(VlHardware* pHw, uint32_t* pMask);
int32_t VLB700_IoCfg_SetDefault(VlHardware* pHw);
int32_t VLB700_IoCfgSet(VlHardware* pHw, uint32_t* pImage, uint32_t pin, uint32_t width, uint32_t level);
// Sets bits 4 to 6 of the control register's high word (the TCXO counter).
int32_t VLB700_TcxoCounterEnable(VlHardware* pHw);

// The G1 and G2 sequences packed 8 chips a byte (first chip in the top bit),
// the first 9 chips once more and a zero byte; 1023 minus the G2 delay of
// PRN 1 to 32.
extern const uint8_t GoldCodeBaseHigh[130];
extern const uint8_t GoldCodeBaseLow[130];
extern const uint16_t SatCodeDelay[32];
