/*
 * Maps property paths under HARDWARE to fields of the hardware record and to two global flags.
 * Each table row carries a getter, a setter and up to two user numbers; the accessors turn those
 * numbers into a field address, so one pair of functions serves many rows. Values are stored as
 * given, with no range check, and take effect when the hardware code next reads the field.
 */
#include "engine/hardware/hardware_properties.h"

#include "engine/hardware/hardware.h"
#include "engine/runtime/status.h"

namespace {

// These values travel in the rows' user1 and come back as the field argument of GetU32 and SetU32.
enum Field : uint32_t { kFreq, kIndexHops, kMaxHops };
enum Letter : uint32_t { kN, kA, kR, kF };

// An unknown field gives null, which both callers report as VL_ERR_ARGUMENT instead of touching
// the record.
uint32_t* FieldOf(VlHardware* hw, uint32_t field)
{
    switch (field) {
        case kFreq:
            return &hw->tcxoFrequency;
        case kIndexHops:
            return &hw->indexHop;
        case kMaxHops:
            return &hw->maxHops;
        default:
            return nullptr;
    }
}

int32_t GetU32(void* context, const char*, VlVariant* value, const VlPropertyEntry*, uint32_t field, uint32_t)
{
    uint32_t* p = context != nullptr ? FieldOf(static_cast<VlHardware*>(context), field) : nullptr;
    if (p == nullptr || value == nullptr) return VL_ERR_ARGUMENT;
    value->type = VL_VARIANT_U32;
    value->value.u32 = *p;
    return VL_OK;
}

// Reads the u32 member without looking at value->type, so the variant must already hold a U32, the
// type its row declares.
int32_t SetU32(void* context, const char*, VlVariant* value, const VlPropertyEntry*, uint32_t field, uint32_t)
{
    uint32_t* p = context != nullptr ? FieldOf(static_cast<VlHardware*>(context), field) : nullptr;
    if (p == nullptr || value == nullptr) return VL_ERR_ARGUMENT;
    *p = value->value.u32;
    return VL_OK;
}

// Ignores the context, since the flag is global, and stores any nonzero boolean as 1.
int32_t SetOverrun(void*, const char*, VlVariant* value, const VlPropertyEntry*, uint32_t, uint32_t)
{
    if (value == nullptr) return VL_ERR_ARGUMENT;
    gVlHwDisableOverrunInterrupt = value->value.boolean ? 1 : 0;
    return VL_OK;
}

int32_t SetFreqLock(void*, const char*, VlVariant* value, const VlPropertyEntry*, uint32_t, uint32_t)
{
    if (value == nullptr) return VL_ERR_ARGUMENT;
    gVlHwRfFreqLock = value->value.boolean ? 1 : 0;
    return VL_OK;
}

// Checks the record, the set and the letter in one place, so GetDivider and SetDivider can cast a
// null context and simply test the result. Set 2 with kR gives &hw->divR[2].
uint32_t* Divider(VlHardware* hw, uint32_t set, uint32_t letter)
{
    if (hw == nullptr || set > 3) return nullptr;
    switch (letter) {
        case kN:
            return &hw->divN[set];
        case kA:
            return &hw->divA[set];
        case kR:
            return &hw->divR[set];
        case kF:
            return &hw->divF[set];
        default:
            return nullptr;
    }
}

int32_t GetDivider(void* context, const char*, VlVariant* value, const VlPropertyEntry*, uint32_t set, uint32_t letter)
{
    uint32_t* p = Divider(static_cast<VlHardware*>(context), set, letter);
    if (p == nullptr || value == nullptr) return VL_ERR_ARGUMENT;
    value->type = VL_VARIANT_U32;
    value->value.u32 = *p;
    return VL_OK;
}

int32_t SetDivider(void* context, const char*, VlVariant* value, const VlPropertyEntry*, uint32_t set, uint32_t letter)
{
    uint32_t* p = Divider(static_cast<VlHardware*>(context), set, letter);
    if (p == nullptr || value == nullptr) return VL_ERR_ARGUMENT;
    *p = value->value.u32;
    return VL_OK;
}

// The argument forms both the table's name and user1, so it must be a plain digit from 0 to 3.
// VL_DIVIDER_SET(2) defines kDiv2, whose "R" row carries 2 and kR and so reaches divR[2]. The
// empty last row ends the table.
#define VL_DIVIDER_SET(k)                                                                                           \
    const VlPropertyEntry kDiv##k[] = {                                                                             \
        {.name = "N", .type = VL_VARIANT_U32, .getter = GetDivider, .setter = SetDivider, .user1 = k, .user2 = kN}, \
        {.name = "A", .type = VL_VARIANT_U32, .getter = GetDivider, .setter = SetDivider, .user1 = k, .user2 = kA}, \
        {.name = "R", .type = VL_VARIANT_U32, .getter = GetDivider, .setter = SetDivider, .user1 = k, .user2 = kR}, \
        {.name = "F", .type = VL_VARIANT_U32, .getter = GetDivider, .setter = SetDivider, .user1 = k, .user2 = kF}, \
        {},                                                                                                         \
    }
VL_DIVIDER_SET(0);
VL_DIVIDER_SET(1);
VL_DIVIDER_SET(2);
VL_DIVIDER_SET(3);
#undef VL_DIVIDER_SET

// RF-FREQ-LOCK has no getter, so it can be set but not read. The DIV rows point at the tables
// built above, which must therefore be defined first.
const VlPropertyEntry kTcxo[] = {
    {.name = "FREQ", .type = VL_VARIANT_U32, .getter = GetU32, .setter = SetU32, .user1 = kFreq},
    {.name = "INDEX_HOPS", .type = VL_VARIANT_U32, .getter = GetU32, .setter = SetU32, .user1 = kIndexHops},
    {.name = "MAX_HOPS", .type = VL_VARIANT_U32, .getter = GetU32, .setter = SetU32, .user1 = kMaxHops},
    {.name = "RF-FREQ-LOCK", .type = VL_VARIANT_BOOL, .setter = SetFreqLock},
    {.name = "DIV0", .type = VL_VARIANT_TABLE, .child = kDiv0},
    {.name = "DIV1", .type = VL_VARIANT_TABLE, .child = kDiv1},
    {.name = "DIV2", .type = VL_VARIANT_TABLE, .child = kDiv2},
    {.name = "DIV3", .type = VL_VARIANT_TABLE, .child = kDiv3},
    {},
};

}  // namespace

const VlPropertyEntry gVlHardwareProperties[] = {
    {.name = "DISABLE-OVERRUN-INTERRUPT", .type = VL_VARIANT_BOOL, .setter = SetOverrun},
    {.name = "TCXO", .type = VL_VARIANT_TABLE, .child = kTcxo},
    {},
};
