/*
 * Takes the correlator chip from a blank record to a programmed state and brings it back after
 * errors. VlHardwareCreate builds the record, VlHardwareCreate2ndPhase opens the bus and
 * identifies the chip, and VlHardwareInit sets up the pins and the RF front end. Identification
 * runs in two steps: the version register gives a name, and the name gives the definition in pDef
 * that later calls consult. VlHardwareSetDefaults needs a selected front end, so the first
 * VlHardwareInit has to run with resetFirst zero. The recovery calls reuse these same steps in a
 * different order.
 */
#include "engine/hardware/hardware.h"

#include <cstring>

#include "engine/hardware/driver_channel.h"
#include "engine/hardware/hardware_time.h"
#include "engine/hardware/registers.h"
#include "engine/hardware/rf_front_end.h"
#include "engine/hardware/soft_serial.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/status.h"

// Shared by the whole process instead of held in the record: VlHardwareCreate clears it, while
// VlHardwareDestroy leaves it as it is.
uint8_t gVlHwDisableOverrunInterrupt = 0;
uint8_t gVlHwRfFreqLock = 0;

namespace {

struct VersionRow {
    const char* name;
    uint32_t value;
};

// ReadHardwareVersion compares the values with the low word of the version register and stops at
// the null name, so that row must stay last. Names may have at most VL_HW_VERSION_NAME_MAX
// characters, or the stored copy is cut and later comparisons fail.
constexpr VersionRow gVlGpsHwVersions[] = {
    {"RZ0", 0x00251203},     {"RZ1", 0x00240504},    {"VLB750Z", 0x01300605}, {"VLB790", 0x01230406},
    {"VLB750S", 0x02120106}, {"QRM610", 0x03050707}, {"ZOLTA", 0x01001A00},   {"QRM9Y0", 0x01001B00},
    {"VLSNAP", 0x02001B00},  {nullptr, 0},
};

struct DefRow {
    const char* name;
    const VlGpsHwDef* pDef;
};

// A chip needs a row here as well as in gVlGpsHwVersions, or LookupDef fails with
// VL_ERR_NOT_FOUND. A null definition is a valid entry: the chip is accepted, but pDef stays null
// and users must test it first.
const DefRow gVlGpsHwDefLookup[] = {
    {"RZ0", nullptr}, {"RZ1", nullptr}, {"VLB750Z", nullptr}, {"VLSNAP", &gVlGpsHwVLsnap}, {nullptr, nullptr},
};

constexpr uint32_t kSysRegChipId = 6;
constexpr uint32_t kPlatformRf = 0x23900100;
constexpr uint32_t kPlatformPlain = 0x23900000;
// The upper half must stay 0x0704, because SetRFReg reads this word back with the fixed select
// word 0x87040000.
constexpr uint32_t kPowerOnRfGain = 0x0704E400;
constexpr uint32_t kDefaultLoHz = 1579512000;

const char* const kDefaultFrontEnd = "ZOLTA";
const char* const kDefaultPins[4] = {"GPD1", "GPG2", "GPB17", "GPC1"};

// Needs versionName filled by ReadHardwareVersion beforehand. On a miss pDef keeps its earlier
// value.
int32_t LookupDef(VlHardware* pHw)
{
    for (const DefRow* row = gVlGpsHwDefLookup; row->name != nullptr; ++row) {
        if (std::strcmp(row->name, pHw->versionName) == 0) {
            pHw->pDef = row->pDef;
            return VL_OK;
        }
    }
    return VL_ERR_NOT_FOUND;
}

// With flag zero *pTime is left untouched, so the caller must have set it beforehand.
int32_t VLSnap_AgcTime(VlHardware*, uint32_t* pTime, uint32_t flag)
{
    if (pTime == nullptr) return VL_ERR_ARGUMENT;
    if (flag != 0) *pTime = 20;
    return VL_OK;
}

// Rounds up to whole units of 16384 bytes. For example, 20000 gives 20000 / 16384 = 1, plus 1,
// times 16384 = 32768, while 0 and exact multiples stay unchanged.
int32_t VLSnap_AlignSnapSize(VlHardware*, uint32_t* pBytes)
{
    if (pBytes == nullptr) return VL_ERR_ARGUMENT;
    constexpr uint32_t kUnit = 16384;
    if (*pBytes % kUnit != 0) *pBytes = (*pBytes / kUnit + 1) * kUnit;
    return VL_OK;
}

int32_t VLsnap_IsResetLevelSupported(VlHardware*, uint32_t level)
{
    return level <= 2 ? VL_OK : VL_ERR_ARGUMENT;
}

// The product is 32 bits wide and wraps above 4294967 ms; the longest wait asked for here is 512
// ms.
void SleepMs(uint32_t ms)
{
    VlTimeSleep(ms * 1000);
}

// One pair of platform RF command words (a write, then the read-back
// select) followed by the read of the read-back register into *pRead.
int32_t RfPair(VlHardware* pHw, uint32_t write, uint32_t select, uint32_t* pRead)
{
    int32_t rc = VLB700_WriteRegister(pHw, KRfCommandRegNum, write, 0);
    if (rc < 0) return rc;
    rc = VLB700_WriteRegister(pHw, KRfCommandRegNum, select, 0);
    if (rc < 0) return rc;
    uint32_t hi = 0;
    return VLB700_ReadRegister(pHw, KRfReadBackRegNum, pRead, &hi);
}

}  // namespace

// The null slots are operations this chip lacks, so a caller has to test a slot before calling it,
// as VlHardwareReset does.
const VlGpsHwDef gVlGpsHwVLsnap = {
    .rfFrontEnd = "ZOLTA",
    .rfCs = "GPG0",
    .rfClk = "GPG2",
    .rfData = "GPG3",
    .rfReset = "GPG1",
    .reserved1 = nullptr,
    .reserved2 = nullptr,
    .AgcTime = VLSnap_AgcTime,
    .IoCfgDefault = nullptr,
    .IoCfgSet = nullptr,
    .AlignSnapSize = VLSnap_AlignSnapSize,
    .IsResetLevelSupported = VLsnap_IsResetLevelSupported,
    .ClockSelect = nullptr,
    .PowerSaveBetweenSnaps = nullptr,
};

// On failure *ppHw is left alone; on success the caller owns the record and releases it with
// VlHardwareDestroy.
int32_t VlHardwareCreate(VlHardware** ppHw)
{
    if (ppHw == nullptr) return VL_ERR_ARGUMENT;
    VlHardware* hw = nullptr;
    const int32_t rc = VlMemoryAllocateEx(&hw, sizeof(VlHardware), "hw", "globals", __FILE__, __LINE__);
    if (rc < 0) return rc;
    // Later code relies on these zeros: an empty versionName means no chip identified yet, and a
    // null pRfFrontEnd makes VlHardwareInit choose one.
    std::memset(hw, 0, sizeof *hw);
    hw->tcxoFrequency = VL_HW_TCXO_DEFAULT_HZ;
    // Set 0 gets 16/0/8/1 for N/A/R/F. Sets 1 to 3 get 448/k/224/1, so they differ only in A.
    for (uint32_t k = 0; k < 4; ++k) {
        hw->divN[k] = k == 0 ? 16 : 448;
        hw->divA[k] = k;
        hw->divR[k] = k == 0 ? 8 : 224;
        hw->divF[k] = 1;
    }
    hw->snapBlockSize = 512;
    gVlHwDisableOverrunInterrupt = 0;
    *ppHw = hw;
    return VL_OK;
}

// The first successful read stores the chip's name. Later reads must find the same name, so this
// doubles as a check that the chip still answers correctly: an unlisted value or another chip's
// value gives VL_ERR_CHIP_UNKNOWN.
int32_t ReadHardwareVersion(VlHardware* pHw)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    uint32_t lo = 0, hi = 0;
    const int32_t rc = VLB700_ReadRegister(pHw, KHwVersionNum, &lo, &hi);
    if (rc < 0) return rc;
    const VersionRow* found = nullptr;
    for (const VersionRow* row = gVlGpsHwVersions; row->name != nullptr; ++row) {
        if (row->value == lo) found = row;
    }
    if (found == nullptr) return VL_ERR_CHIP_UNKNOWN;
    if (pHw->versionName[0] == '\0') {
        std::strncpy(pHw->versionName, found->name, VL_HW_VERSION_NAME_MAX);
        // strncpy writes no terminator when the name fills all 50 characters; index 50 still lies
        // inside the 52-byte array.
        pHw->versionName[VL_HW_VERSION_NAME_MAX] = '\0';
        return VL_OK;
    }
    return std::strcmp(pHw->versionName, found->name) == 0 ? VL_OK : VL_ERR_CHIP_UNKNOWN;
}

int32_t VlHardwareReadHardwareVersion(VlHardware* pHw)
{
    return ReadHardwareVersion(pHw);
}

int32_t VlHardwareCreate2ndPhase(VlHardware* pHw)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    int32_t rc = VLB700_BusOpen(pHw);
    if (rc < 0) return rc;
    rc = ReadHardwareVersion(pHw);
    if (rc < 0) return rc;
    return LookupDef(pHw);
}

// Each step runs only if the one before it succeeded, so the first error is what the caller gets
// and the registers after it stay unwritten. The front end must be selected, since its
// defaultNcoStep is programmed here.
int32_t VlHardwareSetDefaults(VlHardware* pHw)
{
    if (pHw == nullptr || pHw->pRfFrontEnd == nullptr) return VL_ERR_ARGUMENT;
    int32_t rc = VLB700_ControlRegSetDefault(pHw);
    if (rc >= 0) rc = VLB700_WriteRegister(pHw, KNCOStepRegNum, pHw->pRfFrontEnd->defaultNcoStep, 0);
    if (rc >= 0) rc = VLB700_SetWindowsSel(pHw);
    if (rc >= 0) rc = VLB700_WriteRegister(pHw, KWidthControlRegNum, 0, 0);
    if (rc >= 0) {
        // At the default 16368000 Hz this gives 163680000.5, which the cast cuts to 163680000. A
        // frequency above 429496729 Hz would no longer fit the 32-bit register word.
        const double cycles = static_cast<double>(pHw->tcxoFrequency) * 10 + 0.5;
        rc = VLB700_WriteRegister(pHw, KCyclesInMsRegNum, static_cast<uint32_t>(cycles), 0);
    }
    if (rc >= 0) rc = VLB700_SetDefaultSatNormalization(pHw);
    if (rc >= 0) rc = VLB700_SetDefaultNcoData(pHw);
    if (rc >= 0) rc = VLB700_SetDefaultGoldCode(pHw);
    if (rc >= 0) rc = VLB700_SetDefaultRangeMigration(pHw);
    if (rc < 0) return rc;
    SleepMs(10);
    return VL_OK;
}

// With resetFirst set, a front end must already be selected, or VlHardwareSetDefaults returns
// VL_ERR_ARGUMENT. Identification is repeated here, so pDef is fresh before the pins are
// configured.
int32_t VlHardwareInit(VlHardware* pHw, uint8_t resetFirst)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    int32_t rc = VL_OK;
    if (resetFirst) {
        rc = VlHardwareReset(pHw, 0);
        if (rc < 0) return rc;
        rc = VlHardwareSetDefaults(pHw);
        if (rc < 0) return rc;
    }
    rc = ReadHardwareVersion(pHw);
    if (rc < 0) return rc;
    rc = LookupDef(pHw);
    if (rc < 0) return rc;
    rc = VLB700_IoCfg_SetDefault(pHw);
    if (rc < 0) return rc;
    // Read after the defaults are applied, so that the image in the record matches what the chip's
    // pin register now holds.
    rc = VLB700_ReadRegister(pHw, KIO_Cfg, &pHw->ioImage[0], &pHw->ioImage[1]);
    if (rc < 0) return rc;
    // Skipped once a front end is selected, so a repeated init, as in VlHardwareSemiReset, keeps
    // the pins, frequency and delta already in use and only redoes the pin register and the serial
    // link.
    if (pHw->pRfFrontEnd == nullptr) {
        // the engine's defaults hold unless the chip names a front end and
        // the default name is empty (it is not, in this system)
        const bool useDef = pHw->pDef != nullptr && pHw->pDef->rfFrontEnd != nullptr && kDefaultFrontEnd[0] == '\0';
        const char* fe = useDef ? pHw->pDef->rfFrontEnd : kDefaultFrontEnd;
        const char* pins[4] = {kDefaultPins[0], kDefaultPins[1], kDefaultPins[2], kDefaultPins[3]};
        if (useDef) {
            pins[0] = pHw->pDef->rfCs;
            pins[1] = pHw->pDef->rfClk;
            pins[2] = pHw->pDef->rfData;
            pins[3] = pHw->pDef->rfReset;
        }
        VlHardwareRfCsSet(pHw, pins[0]);
        VlHardwareRfClkSet(pHw, pins[1]);
        VlHardwareRfDataSet(pHw, pins[2]);
        VlHardwareRfResetSet(pHw, pins[3]);
        rc = VlHardwareSelectRfFrontEnd(pHw, fe);
        if (rc < 0) return rc;
        VlHardwareRfFloSet(pHw, kDefaultLoHz);
        VlHardwareRfSdDeltaSet(pHw, 0);
    }
    return VlHardwareRfSerialInit(pHw);
}

int32_t VlHardwareDestroy(VlHardware** ppHw)
{
    if (ppHw == nullptr || *ppHw == nullptr) return VL_ERR_NULL_HANDLE;
    VlHardware* hw = *ppHw;
    // A failed close keeps driverHandle but does not stop the teardown. The soft serial object has
    // to go before the record, which holds the only pointer to it used here.
    if (VLB700_BusClose(hw) >= 0) hw->driverHandle = 0;
    if (hw->pSoftSerial != nullptr) VlSoftSerialDestroy(&hw->pSoftSerial);
    return VlMemoryFreeEx(ppHw, __FILE__, __LINE__);
}

// Without a definition, or without a check in it, the level goes to the bus layer unfiltered. For
// VLSNAP only levels 0 to 2 pass.
int32_t VlHardwareReset(VlHardware* pHw, uint32_t level)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    if (pHw->pDef != nullptr && pHw->pDef->IsResetLevelSupported != nullptr) {
        const int32_t rc = pHw->pDef->IsResetLevelSupported(pHw, level);
        if (rc < 0) return rc;
    }
    return VLB700_BusReset(pHw, level);
}

// Resets at level 1, then reprograms only when the chip-select pin is one of the chip's own,
// because host pins are not affected by the reset. pAbort is handed to the front-end programming.
// The quantization step runs even if the reset failed, and its status is not used.
int32_t VlHardwareSemiReset(VlHardware* pHw, float driftPpm, const volatile uint8_t* pAbort)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    int32_t rc = VlHardwareReset(pHw, 1);
    SetQuantizationBits(pHw);
    if (rc < 0 || (pHw->pinCs & VL_HW_PIN_CHIP_IO) == 0) return rc;
    // chip-internal pins lose their state in the reset: program again
    rc = VlHardwareInit(pHw, 0);
    if (rc >= 0) rc = VlHardwareInitRfFrontEnd(pHw, 1, pAbort);
    if (rc >= 0) rc = VlHardwareSetDefaults(pHw);
    if (rc >= 0) rc = VlHardwareDriftSet(pHw, driftPpm);
    return rc;
}

// Recovers in two stages: a semi-reset with overrun clearing if that fails, then a power-down and
// power-up sequence that runs whatever the first stage gave. The returned status comes from the
// second stage; the first stage's result is only logged, and only when quiet is zero.
int32_t VlHardwareHandleError(VlHardware* pHw, float driftPpm, uint32_t, uint8_t quiet, const volatile uint8_t* pAbort)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    VlOsLogPrint(VL_OS_LOG_INFO, "VlHardwareHandleError enter \r\n");
    int32_t rc = VlHardwareSemiReset(pHw, driftPpm, pAbort);
    uint64_t tick = 0;
    // VL_ERR_HW_TIME_LOST is let through: it does not call for clearing the overrun or probing the
    // chip.
    if (rc < 0 && rc != VL_ERR_HW_TIME_LOST) {
        VLB700_ClearOverrun(pHw);
        if (quiet) {
            rc = ReadHardwareVersion(pHw);
        } else {
            VlOsLogPrint(VL_OS_LOG_INFO, "try to read version (after clear overrun)\n");
            rc = ReadHardwareVersion(pHw);
            if (rc >= 0) rc = LookupDef(pHw);
            // every read counts: one good read among failures is no recovery
            int32_t worst = rc;
            for (int32_t i = 0; i < 5; ++i) {
                const int32_t t = VlHardwareTimeHwGet(pHw, &tick);
                VlOsLogPrint(
                    t < 0 ? VL_OS_LOG_ERROR : VL_OS_LOG_DEBUG,
                    "VlHardwareHandleError CALL[%d] : cur hw tick: 0x%08X.%08X, rc[VlHardwareTimeHwGet = %d]\n", i,
                    static_cast<uint32_t>(tick >> 32), static_cast<uint32_t>(tick), t);
                // Keeps the first failure, not the most negative one. With a good version read and
                // tick results 0, -5, 0, -7, 0 the outcome is -5.
                if (t < 0 && worst >= 0) worst = t;
            }
            rc = worst;
        }
    }
    if (!quiet && rc < 0)
        VlOsLogPrint(VL_OS_LOG_ERROR, "VlHardwareHandleError Hardware problem not solved, rc = %d\n", rc);
    uint32_t raw = 0, hi = 0;
    VLB700_ReadRegister(pHw, KAGPSRawInt, &raw, &hi);
    VlOsLogPrint(VL_OS_LOG_DEBUG, "VlHardwareHandleError Int after overrun recovery: 0x%08X\n", raw);
    VLB700_WriteRegister(pHw, KAGPSIntClr, 16, 0);
    VlOsLogPrint(VL_OS_LOG_INFO, "VlHardwareHandleError Trying power down\n");
    rc = VlHardwarePowerDown();
    SleepMs(50);
    if (rc < 0) {
        SleepMs(50);
        return rc;
    }
    rc = VlHardwarePowerUpToDefaults(pHw, driftPpm, 0);
    if (rc < 0) {
        SleepMs(50);
        return rc;
    }
    // The reset's own status is not looked at; the version read after the 50 ms pause decides
    // whether the chip came back.
    VlHardwareReset(pHw, 2);
    SleepMs(50);
    rc = ReadHardwareVersion(pHw);
    if (rc < 0) return rc;
    VlOsLogPrint(VL_OS_LOG_INFO, "VlHardwareHandleError Got Version '%s'\n", pHw->versionName);
    rc = LookupDef(pHw);
    if (rc < 0) return rc;
    rc = VlHardwareTimeHwGet(pHw, &tick);
    VlOsLogPrint(rc < 0 ? VL_OS_LOG_ERROR : VL_OS_LOG_INFO, "VlHardwareHandleError cur hw tick: 0x%08X.%08X\n",
                 static_cast<uint32_t>(tick >> 32), static_cast<uint32_t>(tick));
    return rc;
}

int32_t VlHardwareCancelSnapRecovery(VlHardware* pHw, uint32_t waitBoundMs, uint32_t)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    // A bound of 199 waits 256 ms and a bound of 200 waits 512 ms. The version read afterwards
    // shows whether the chip answers again.
    SleepMs(waitBoundMs < 200 ? 256 : 512);
    const int32_t rc = ReadHardwareVersion(pHw);
    VlOsLogPrint(VL_OS_LOG_INFO, "CancelSnapRecovery [rc:%d]\n", rc);
    return rc;
}

int32_t VlHardwareVersion(VlHardware* pHw, const char** ppName)
{
    if (pHw == nullptr || ppName == nullptr) return VL_ERR_ARGUMENT;
    *ppName = pHw->versionName;
    return VL_OK;
}

// The RF words are sent whether or not the power-up succeeded, but the power-up status is what the
// caller gets.
int32_t VlHardwarePowerOn(VlHardware* pHw)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    const int32_t rc = VLB700_PowerUp(pHw);
    SetRFReg(pHw, kPowerOnRfGain);
    return rc;
}

int32_t VlHardwarePowerOff(VlHardware* pHw)
{
    return VLB700_PowerDown(pHw);
}
int32_t VlHardwarePowerUp()
{
    return VL_OK;
}
int32_t VlHardwarePowerDown()
{
    return VL_OK;
}

int32_t VlHardwareIsPowerDown(VlHardware*, uint8_t* pDown)
{
    if (pDown != nullptr) *pDown = 0;
    return VL_OK;
}

// Chooses the hop index first, and that change stays even if a later step fails. The chip is
// reprogrammed only for a front end flagged VL_RF_FLAG_REPROGRAM; otherwise the call ends with
// VL_OK.
int32_t VlHardwarePowerUpToDefaults(VlHardware* pHw, float driftPpm, uint8_t advanceHop)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    if (!advanceHop) {
        pHw->indexHop = 0;
    } else if (pHw->maxHops != 0) {
        const uint32_t next = pHw->indexHop + 1;
        // The index cycles from 0 through maxHops, capped at 3: with maxHops 2 it runs 0, 1, 2, 0,
        // and with maxHops 5 it runs 0, 1, 2, 3, 0. A maxHops of 0 leaves the index unchanged.
        pHw->indexHop = next > 3 ? 0 : (next <= pHw->maxHops ? next : 0);
    }
    if (pHw->pRfFrontEnd == nullptr || (pHw->pRfFrontEnd->flags & VL_RF_FLAG_REPROGRAM) == 0) return VL_OK;
    SleepMs(10);
    int32_t rc = VlHardwareSetDefaults(pHw);
    if (rc >= 0) rc = VlHardwareDriftSet(pHw, driftPpm);
    // Nothing sets this flag, so this programming run cannot be aborted through it.
    static const volatile uint8_t kNoAbort = 0;
    if (rc >= 0) rc = VlHardwareInitRfFrontEnd(pHw, 1, &kNoAbort);
    return rc;
}

int32_t VlHardwareResumeClear(VlHardware* pHw)
{
    return VLB700_ResumeClear(pHw);
}

// Acts by chip id: kPlatformRf gets bit 5 of KRFInitRegNum set if it is clear (0x03 becomes 0x23),
// kPlatformPlain is only read, and any other id returns VL_OK untouched.
int32_t SetQuantizationBits(VlHardware* pHw)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    uint32_t id = 0, hi = 0;
    int32_t rc = VLB700_ReadSysRegister(pHw, kSysRegChipId, &id, &hi);
    if (rc < 0) return rc;
    uint32_t v = 0;
    if (id == kPlatformRf) {
        rc = VLB700_ReadRegister(pHw, KRFInitRegNum, &v, &hi);
        if (rc < 0 || (v & 0x20) != 0) return rc;
        // set bit 5 and keep the register's other bits
        rc = VLB700_WriteRegister(pHw, KRFInitRegNum, v | 0x20, 0);
        if (rc < 0) return rc;
        rc = VLB700_ReadRegister(pHw, KRFInitRegNum, &v, &hi);
        VlOsLogPrint(VL_OS_LOG_DEBUG, "SetQuantizationBits2 KRFInit[lo:0x%x]\n", v);
        return rc;
    }
    if (id == kPlatformPlain) return VLB700_ReadRegister(pHw, KRFInitRegNum, &v, &hi);
    return VL_OK;
}

// Best effort: apart from a null pHw it returns VL_OK, even when the id read fails or a pair stops
// the loop early.
int32_t SetRFReg(VlHardware* pHw, uint32_t rfGainWord)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    uint32_t id = 0, hi = 0;
    const int32_t rc = VLB700_ReadSysRegister(pHw, kSysRegChipId, &id, &hi);
    VlOsLogPrint(VL_OS_LOG_DEBUG, "SetRFReg chipid[lo:0x%x]\n", id);
    if (rc < 0 || id != kPlatformRf) return VL_OK;
    // Each select word is the upper half of its write word with bit 31 set: 0x07635145 is read
    // back through 0x87630000. Rows 0 and 4 write the same target with 0 and then 1, so swapping
    // them would leave a different final value.
    const uint32_t pairs[7][2] = {
        {0x07000000, 0x87000000}, {0x07635145, 0x87630000}, {rfGainWord, 0x87040000}, {0x076009A4, 0x87600000},
        {0x07000001, 0x87000000}, {0x073C08D2, 0x873C0000}, {0x07023D61, 0x87020000},
    };
    for (uint32_t i = 0; i < 7; ++i) {
        uint32_t v = 0;
        if (RfPair(pHw, pairs[i][0], pairs[i][1], &v) < 0) break;
        if (i == 1) VlOsLogPrint(VL_OS_LOG_DEBUG, "SetRFReg rfadc 0x0763 read[lo:0x%x]\n", v);
        if (i == 2) VlOsLogPrint(VL_OS_LOG_DEBUG, "SetRFReg rfgain 0x0704 read[lo:0x%x]\n", v);
    }
    return VL_OK;
}

int32_t VlHardwareHostGpioWrite(VlHardware* pHw, uint32_t pin, uint32_t level)
{
    return VLB700_BusHostGpioWrite(pHw, pin, level);
}

int32_t VlHardwareHostGpioRead(VlHardware* pHw, uint32_t pin, uint32_t* pLevel)
{
    return VLB700_BusHostGpioRead(pHw, pin, pLevel);
}
