/*
 * Supplies the RF chip's start-up words and sends them out. A caller selects a descriptor by name,
 * sets the pin codes, opens the serial line with VlHardwareRfSerialInit and then calls
 * VlHardwareInitRfFrontEnd, which runs the descriptor's PreInit, asks for the stream size, builds
 * the stream and writes it. A stream is a sequence count followed by sequences of a count word,
 * data words and a delay. The descriptors are mutable globals, so a frequency or stream set
 * through one VlHardware is seen by another that selected the same front end.
 */
#include "engine/hardware/rf_front_end.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/hardware/hardware.h"
#include "engine/hardware/registers.h"
#include "engine/hardware/soft_serial.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/status.h"

namespace {

// A row matches on text, so the frequency must be written without leading zeros or separators,
// just as "%u" prints it. The six words of t are spliced into the first sequence by
// Zolta_GetInitStream: t[0] to t[4] side by side, t[5] further on.
struct TcxoTable {
    const char* frequency;  // decimal text of the TCXO frequency
    uint32_t t[6];
};

constexpr TcxoTable gTcxoFreqLookup[] = {
    {"16368000", {64, 2, 0, 0, 11, 8}},
    {"26000000", {104, 115, 0, 122, 7, 168}},
};

// Chosen at the first stream build and kept for the process.
const TcxoTable* gTcxoTable = nullptr;

// Reports a fixed 75 words, although the stream itself fills 69; the builder pads the rest with
// zeros. Types other than 1 and 2 are refused here as well as in the builder, and *pWords is then
// left as it was.
int32_t Zolta_GetInitStreamInfo(uint32_t type, uint32_t* pWords)
{
    if (pWords == nullptr) return VL_ERR_ARGUMENT;
    if (type != 1 && type != 2) return VL_ERR_NOT_SUPPORTED;
    *pWords = VL_RF_ZOLTA_WORDS;
    return VL_OK;
}

// Builds nine sequences into the caller's buffer. The total is 1 count word, 1 + 18 + 1 for the
// first sequence and 8 * (1 + 4 + 1) for the others, which makes 69; zeros follow up to 75.
// Capacity beyond 75 is left untouched.
int32_t Zolta_GetInitStream(VlHardware* pHw, uint32_t type, uint32_t* w, uint32_t capacity)
{
    if (pHw == nullptr || w == nullptr) return VL_ERR_ARGUMENT;
    if (type != 1 && type != 2) return VL_ERR_NOT_SUPPORTED;
    if (capacity < VL_RF_ZOLTA_WORDS) return VL_ERR_FAILED;
    if (gTcxoTable == nullptr) {
        // Ten digits and the terminator are the longest a 32-bit value can need, so 16 characters
        // are enough.
        char text[16];
        std::snprintf(text, sizeof text, "%u", pHw->tcxoFrequency);
        for (const TcxoTable& row : gTcxoFreqLookup) {
            if (std::strcmp(row.frequency, text) == 0) gTcxoTable = &row;
        }
        // no table for other frequencies: the 16.368 MHz words are the nearest reading
        if (gTcxoTable == nullptr) gTcxoTable = &gTcxoFreqLookup[0];
    }
    const uint32_t* t = gTcxoTable->t;
    // The two types differ in this one word, and there just in bit 7: 49 + 128 = 177.
    const uint32_t b = type == 1 ? 49 : 177;
    // Eighteen data words; the 19 written ahead of them is this length plus one, so adding or
    // removing a word here means changing that 19 too.
    const uint32_t first[18] = {136, 0, 24, 31, 0, t[0], t[1], t[2], t[3], t[4], 0, 144, 255, 19, t[5], b, 151, 255};
    // Four data words followed by the delay, which is why a count of 5 precedes each row. Only the
    // first row has a non-zero delay, 18.
    static constexpr uint32_t kRest[8][5] = {
        {136, 14, 162, 64, 18}, {136, 14, 162, 0, 0},  {136, 14, 151, 92, 0}, {136, 14, 128, 32, 0},
        {136, 14, 129, 3, 0},   {136, 14, 132, 16, 0}, {136, 14, 133, 56, 0}, {136, 14, 134, 96, 0},
    };
    uint32_t n = 0;
    w[n++] = 9;
    w[n++] = 19;
    for (uint32_t v : first) w[n++] = v;
    w[n++] = 0;
    for (const auto& seq : kRest) {
        w[n++] = 5;
        for (uint32_t v : seq) w[n++] = v;
    }
    while (n < capacity && n < VL_RF_ZOLTA_WORDS) w[n++] = 0;
    return VL_OK;
}

// Drives bit 22 of KIO_Cfg low and then high while holding bits 20, 21 and 23 set. A register
// value of 0x00400001 is written first as 0x00B00001 and then as 0x00F00001. The other bits keep
// what was read, and ioImage keeps the last value for later users.
int32_t Zolta_PreInit(VlHardware* pHw, uint32_t)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    int32_t rc = VLB700_ReadRegister(pHw, KIO_Cfg, &pHw->ioImage[0], &pHw->ioImage[1]);
    if (rc < 0) return rc;
    pHw->ioImage[0] = (pHw->ioImage[0] & ~(1u << 22)) | 0xB00000;
    // This write must stay separate from the one below: merging them would remove the low phase of
    // bit 22.
    rc = VLB700_WriteRegister(pHw, KIO_Cfg, pHw->ioImage[0], pHw->ioImage[1]);
    if (rc < 0) return rc;
    pHw->ioImage[0] |= 1u << 22;
    return VLB700_WriteRegister(pHw, KIO_Cfg, pHw->ioImage[0], pHw->ioImage[1]);
}

int32_t Third_GetInitStreamInfo(uint32_t, uint32_t* pWords)
{
    if (pWords == nullptr) return VL_ERR_ARGUMENT;
    *pWords = THIRD_PARTY_RfFrontEnd.streamWords;
    return VL_OK;
}

// Copies the stream from the THIRD_PARTY global, not from the descriptor selected in the hardware,
// so the text must have been parsed into that global. Until then streamWords is 0 and
// VlHardwareInitRfFrontEnd stops before it gets here.
int32_t Third_GetInitStream(VlHardware*, uint32_t, uint32_t* w, uint32_t capacity)
{
    if (w == nullptr) return VL_ERR_ARGUMENT;
    const uint32_t n = THIRD_PARTY_RfFrontEnd.streamWords;
    if (capacity < n) return VL_ERR_FAILED;
    std::memcpy(w, THIRD_PARTY_RfFrontEnd.stream, n * sizeof(uint32_t));
    return VL_OK;
}

int32_t Third_PreInit(VlHardware*, uint32_t)
{
    return VL_OK;
}

// Leaves *pWords unwritten. VlHardwareInitRfFrontEnd returns on the UNMANAGED type before it calls
// any of these three, which keep the descriptor's pointers non-null.
int32_t Unmanaged_Info(uint32_t, uint32_t*)
{
    return VL_OK;
}
int32_t Unmanaged_Stream(VlHardware*, uint32_t, uint32_t*, uint32_t)
{
    return VL_OK;
}
int32_t Unmanaged_PreInit(VlHardware*, uint32_t)
{
    return VL_OK;
}

struct FrontEndName {
    const char* name;
    VlRfFrontEnd* pFrontEnd;
};

// Searched in both directions. "ZOLTA" stands before its lower-case alias so that the lookup by
// descriptor gives the upper-case name, and the null row ends both loops.
const FrontEndName gRfFrontEndTable[] = {
    {"THIRD_PARTY", &THIRD_PARTY_RfFrontEnd},
    {"UNMANAGED", &UNMANAGED_RfFrontEnd},
    {"ZOLTA", &Zolta_RfFrontEnd},
    {"zolta", &Zolta_RfFrontEnd},
    {nullptr, nullptr},
};

// The member pointer lets four setters share one body. The code is parsed into a local first, so a
// bad name leaves the old pin in place.
int32_t SetPin(VlHardware* pHw, const char* name, uint32_t VlHardware::*pin)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    uint32_t code = 0;
    const int32_t rc = VlRfPinCode(name, &code);
    if (rc < 0) return rc;
    pHw->*pin = code;
    return VL_OK;
}

// Decimal digits only, within the range; false otherwise.
bool ReadNumber(const char* s, uint32_t max, uint32_t* pValue)
{
    // The cast matters: isdigit is undefined for negative values, which a plain char may hold.
    // This test also refuses an empty string.
    if (s == nullptr || !std::isdigit(static_cast<unsigned char>(*s))) return false;
    uint64_t v = 0;
    for (; std::isdigit(static_cast<unsigned char>(*s)); ++s) {
        v = v * 10 + static_cast<uint64_t>(*s - '0');
        // Checking after each digit keeps v at or below max before the next multiplication, so a
        // long run of digits cannot overflow the 64-bit value.
        if (v > max) return false;
    }
    if (*s != '\0') return false;
    *pValue = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

// Designated initialisers must follow the declaration order of VlRfFrontEnd, so a field moved in
// the struct has to be moved in all three descriptors. streamWords stays 0 here because
// Zolta_GetInitStream builds its words on request.
VlRfFrontEnd Zolta_RfFrontEnd = {
    .name = "ZOLTA",
    .type = VL_RF_TYPE_ZOLTA,
    .bitOrder = 0,
    .wordWidth = 8,
    .reserved1 = 0,
    .defaultNcoStep = 16368000,
    .loFrequency = 1579512000,
    .reserved2 = 0,
    .sdDelta = 0,
    .four = 4,
    .GetInitStreamInfo = Zolta_GetInitStreamInfo,
    .GetInitStream = Zolta_GetInitStream,
    .PreInit = Zolta_PreInit,
    .flags = 0,
    .streamWords = 0,
    .stream = {},
};

// Sends words least significant bit first, unlike ZOLTA, and starts with no stream;
// VlRfFrontEndInitStreamStringParse fills stream and streamWords.
VlRfFrontEnd THIRD_PARTY_RfFrontEnd = {
    .name = "THIRD_PARTY",
    .type = VL_RF_TYPE_THIRD_PARTY,
    .bitOrder = 1,
    .wordWidth = 8,
    .reserved1 = 0,
    .defaultNcoStep = 16368000,
    .loFrequency = 1579512000,
    .reserved2 = 0,
    .sdDelta = 0,
    .four = 4,
    .GetInitStreamInfo = Third_GetInitStreamInfo,
    .GetInitStream = Third_GetInitStream,
    .PreInit = Third_PreInit,
    .flags = VL_RF_FLAG_REPROGRAM,
    .streamWords = 0,
    .stream = {},
};

VlRfFrontEnd UNMANAGED_RfFrontEnd = {
    .name = "UNMANAGED",
    .type = VL_RF_TYPE_UNMANAGED,
    .bitOrder = 0,
    .wordWidth = 8,
    .reserved1 = 0,
    .defaultNcoStep = 16368000,
    .loFrequency = 0,
    .reserved2 = 0,
    .sdDelta = 0,
    .four = 4,
    .GetInitStreamInfo = Unmanaged_Info,
    .GetInitStream = Unmanaged_Stream,
    .PreInit = Unmanaged_PreInit,
    .flags = 0,
    .streamWords = 0,
    .stream = {},
};

int32_t VlRfFrontEndGet(const char* name, VlRfFrontEnd** ppFrontEnd)
{
    if (name == nullptr || ppFrontEnd == nullptr) return VL_ERR_ARGUMENT;
    for (const FrontEndName* row = gRfFrontEndTable; row->name != nullptr; ++row) {
        if (std::strcmp(row->name, name) == 0) {
            *ppFrontEnd = row->pFrontEnd;
            return VL_OK;
        }
    }
    return VL_ERR_NOT_FOUND;
}

// Bank letters count from 1, so GPD1 is 4 * 128 + 1 = 513 and the lowest bank pin, GPA0, is 128.
// That keeps 0 free to mean "NA". *pCode is written on success only.
int32_t VlRfPinCode(const char* name, uint32_t* pCode)
{
    if (name == nullptr || pCode == nullptr) return VL_ERR_ARGUMENT;
    uint32_t n = 0;
    if (std::strcmp(name, "NA") == 0) {
        *pCode = 0;
        return VL_OK;
    }
    // The limit of 27 bits keeps the number clear of the chip IO flag that is OR-ed in.
    if (std::strncmp(name, "VLO", 3) == 0 && ReadNumber(name + 3, 0x7FFFFFF, &n)) {
        *pCode = n | VL_HW_PIN_CHIP_IO;
        return VL_OK;
    }
    // The order of the tests guards the reads: name[2] is looked at after "GP" has matched, and
    // name + 3 after name[2] proved to be a letter. The limit of 127 stops a number from running
    // into the next bank.
    if (std::strncmp(name, "GP", 2) == 0 && name[2] >= 'A' && name[2] <= 'Z' && ReadNumber(name + 3, 127, &n)) {
        *pCode = static_cast<uint32_t>(name[2] - 64) * 128 + n;
        return VL_OK;
    }
    return VL_ERR_BELOW_WEEK_ZERO;
}

int32_t VlHardwareSelectRfFrontEnd(VlHardware* pHw, const char* name)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    VlRfFrontEnd* fe = nullptr;
    const int32_t rc = VlRfFrontEndGet(name, &fe);
    // A null name is the one way to get VL_ERR_ARGUMENT here, and callers see it as an unknown
    // front end. The previous selection survives a failure.
    if (rc < 0) return rc == VL_ERR_ARGUMENT ? VL_ERR_NOT_FOUND : rc;
    pHw->pRfFrontEnd = fe;
    return VL_OK;
}

int32_t VlHardwareGetRfFrontEnd(VlHardware* pHw, const char** ppName)
{
    if (pHw == nullptr || ppName == nullptr) return VL_ERR_ARGUMENT;
    for (const FrontEndName* row = gRfFrontEndTable; row->name != nullptr; ++row) {
        if (row->pFrontEnd == pHw->pRfFrontEnd) {
            *ppName = row->name;
            return VL_OK;
        }
    }
    return VL_ERR_NOT_FOUND;
}

int32_t VlHardwareRfCsSet(VlHardware* pHw, const char* pin)
{
    return SetPin(pHw, pin, &VlHardware::pinCs);
}
int32_t VlHardwareRfClkSet(VlHardware* pHw, const char* pin)
{
    return SetPin(pHw, pin, &VlHardware::pinClk);
}
int32_t VlHardwareRfDataSet(VlHardware* pHw, const char* pin)
{
    return SetPin(pHw, pin, &VlHardware::pinData);
}
int32_t VlHardwareRfResetSet(VlHardware* pHw, const char* pin)
{
    return SetPin(pHw, pin, &VlHardware::pinReset);
}

// The text lands in whichever descriptor is selected, so THIRD_PARTY has to be selected before
// this call for Third_GetInitStream to find the words.
int32_t VlHardwareRfInitSequenceSet(VlHardware* pHw, const char* text)
{
    if (pHw == nullptr || text == nullptr) return VL_ERR_ARGUMENT;
    if (pHw->pRfFrontEnd == nullptr) return VL_ERR_NULL_HANDLE;
    return VlRfFrontEndInitStreamStringParse(pHw->pRfFrontEnd, text);
}

int32_t VlHardwareRfFloSet(VlHardware* pHw, uint32_t hz)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    if (pHw->pRfFrontEnd == nullptr) return VL_ERR_NULL_HANDLE;
    pHw->pRfFrontEnd->loFrequency = hz;
    return VL_OK;
}

int32_t VlHardwareRfFloGet(VlHardware* pHw, uint32_t* pHz)
{
    if (pHw == nullptr || pHz == nullptr) return VL_ERR_ARGUMENT;
    if (pHw->pRfFrontEnd == nullptr) return VL_ERR_NULL_HANDLE;
    *pHz = pHw->pRfFrontEnd->loFrequency;
    return VL_OK;
}

int32_t VlHardwareRfSdDeltaSet(VlHardware* pHw, int64_t delta)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    if (pHw->pRfFrontEnd == nullptr) return VL_ERR_NULL_HANDLE;
    pHw->pRfFrontEnd->sdDelta = static_cast<double>(delta);
    return VL_OK;
}

int32_t VlHardwareRfSdDeltaGet(VlHardware* pHw, int64_t* pDelta)
{
    if (pHw == nullptr || pDelta == nullptr) return VL_ERR_ARGUMENT;
    if (pHw->pRfFrontEnd == nullptr) return VL_ERR_NULL_HANDLE;
    *pDelta = static_cast<int64_t>(pHw->pRfFrontEnd->sdDelta);
    return VL_OK;
}

// Pins and type are handed over when the line is created, so call this again after changing
// either. An existing line is destroyed first, and if that fails no new one is made.
int32_t VlHardwareRfSerialInit(VlHardware* pHw)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    if (pHw->pRfFrontEnd == nullptr) return VL_ERR_NULL_HANDLE;
    if (pHw->pSoftSerial != nullptr) {
        const int32_t rc = VlSoftSerialDestroy(&pHw->pSoftSerial);
        if (rc < 0) return rc;
    }
    return VlSoftSerialCreate(&pHw->pSoftSerial, pHw, pHw->pRfFrontEnd->type, pHw->pinCs, pHw->pinClk, pHw->pinData,
                              pHw->pinReset);
}

int32_t VlHardwareInitRfFrontEnd(VlHardware* pHw, uint32_t type, const volatile uint8_t* pAbort)
{
    if (pHw == nullptr || pHw->pRfFrontEnd == nullptr) return VL_ERR_ARGUMENT;
    VlRfFrontEnd* fe = pHw->pRfFrontEnd;
    if (fe->type == VL_RF_TYPE_UNMANAGED) return VL_OK;
    if (fe->GetInitStreamInfo == nullptr || fe->GetInitStream == nullptr) return VL_ERR_ARGUMENT;
    if (pHw->pSoftSerial == nullptr) return VL_ERR_NULL_HANDLE;
    int32_t rc = fe->PreInit != nullptr ? fe->PreInit(pHw, type) : VL_OK;
    if (rc < 0) return rc;
    uint32_t n = 0;
    rc = fe->GetInitStreamInfo(type, &n);
    if (rc < 0) return rc;
    // A THIRD_PARTY front end without a configured stream ends here.
    if (n == 0) return VL_ERR_BELOW_WEEK_ZERO;
    uint32_t* words = nullptr;
    rc = VlMemoryAllocateEx(&words, n * sizeof(uint32_t), "rfinit", "words", __FILE__, __LINE__);
    if (rc < 0) return rc;
    rc = fe->GetInitStream(pHw, type, words, n);
    if (rc >= 0) {
        rc = VlSoftSerialWrite(pHw->pSoftSerial, words, n, fe->wordWidth, fe->bitOrder);
        // One write plus up to 20 repeats, so at most 21. Only a missing acknowledge is retried;
        // another error ends the loop. The abort byte is read before each repeat but not before
        // the first write.
        for (uint32_t retry = 0; rc == VL_ERR_RF_NO_ACK && retry < VL_RF_INIT_RETRIES; ++retry) {
            if (pAbort != nullptr && *pAbort != 0) break;
            rc = VlSoftSerialWrite(pHw->pSoftSerial, words, n, fe->wordWidth, fe->bitOrder);
        }
    }
    VlMemoryFreeEx(&words, __FILE__, __LINE__);
    return rc;
}

// Collects the words in a local array and copies them at the end, so an error return leaves the
// descriptor's earlier stream intact. "88:0e,$d1000" becomes {1, 3, 0x88, 0x0E, 1} with
// streamWords 5. Empty text gives zero sequences and a streamWords of 1.
int32_t VlRfFrontEndInitStreamStringParse(VlRfFrontEnd* pFrontEnd, const char* text)
{
    if (pFrontEnd == nullptr || text == nullptr) return VL_ERR_ARGUMENT;
    uint32_t stream[VL_RF_STREAM_MAX] = {};
    uint32_t n = 1;          // word 0: the sequence count
    uint32_t countAt = n++;  // the current sequence's count word
    uint32_t sequences = 0;
    uint32_t words = 1;  // stored words up to the last complete sequence
    const char* p = text;
    while (*p != '\0' && n < VL_RF_STREAM_MAX) {
        const char* end = std::strchr(p, ',');
        const size_t len = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
        char token[64];
        if (len >= sizeof token) return VL_ERR_BELOW_WEEK_ZERO;
        std::memcpy(token, p, len);
        token[len] = '\0';
        if (token[0] == '$') {
            uint32_t us = 0;
            // The character after '$' is skipped whatever it is; digits must follow it.
            if (len < 2 || !ReadNumber(token + 2, 1999999, &us)) return VL_ERR_BELOW_WEEK_ZERO;
            stream[countAt] = n - countAt;  // data words plus one
            // Rounds microseconds up to whole milliseconds: 1 gives 1, 1000 gives 1, 1001 gives 2.
            stream[n++] = (us + 999) / 1000;
            sequences++;
            words = n;
            if (n >= VL_RF_STREAM_MAX) break;
            countAt = n++;
        } else if (len > 0) {
            unsigned a = 0, b = 0;
            char extra = 0;
            // The extra %c catches trailing characters: "88:0ex" converts three items and "88"
            // one, and both are refused.
            if (std::sscanf(token, "%x:%x%c", &a, &b, &extra) != 2) return VL_ERR_BELOW_WEEK_ZERO;
            // A pair that no longer fits ends the parse without an error; the unfinished sequence
            // is dropped because words still marks the end of the last complete one.
            if (n + 2 > VL_RF_STREAM_MAX) break;
            stream[n++] = a;
            stream[n++] = b;
        }
        if (end == nullptr) break;
        p = end + 1;
    }
    // a trailing sequence without its delay token is not a sequence
    stream[0] = sequences;
    std::memcpy(pFrontEnd->stream, stream, sizeof stream);
    pFrontEnd->streamWords = words;
    return VL_OK;
}
