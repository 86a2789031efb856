// Accessor families of the engine's property tree, shared by the tables of
// the general keys and of the tuning keys. Internal to engine/core: rows use
// user word 1 for a field's offset (in the record or in FmSettings), a bit or
// an index, and user word 2 for the field's storage type. Never allocates;
// never takes a lock (the flow manager re-reads fields each pass).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/runtime/property.h"

#define VL_ACCESSOR(name)                                                                                            \
    int32_t name(void* context, const char* rowName, VlVariant* value, const VlPropertyEntry* child, uint32_t user1, \
                 uint32_t user2)

// Staged field of FmSettings (user1 = offset, user2 = type): getter reads the
// active copy; setter compares with the configured copy (floats within 1e-5
// are equal), stores a change and raises the settings-changed byte.
VL_ACCESSOR(VlAgpsGetStaged);
VL_ACCESSOR(VlAgpsSetStaged);
// Staged field stored into the configured copy without comparing, byte untouched.
VL_ACCESSOR(VlAgpsSetStagedPlain);
// Staged field stored into the configured copy, always raising the byte.
VL_ACCESSOR(VlAgpsSetStagedRaise);
// Field of FmSettings written in the active copy directly (DOP limits) and
// raising the byte; floats within 1e-5 ignored.
VL_ACCESSOR(VlAgpsSetActiveRaise);
// Direct field of the record (user1 = offset, user2 = type).
VL_ACCESSOR(VlAgpsGetDirect);
VL_ACCESSOR(VlAgpsSetDirect);
// The same, -11 for a null context or value.
VL_ACCESSOR(VlAgpsGetDirectChecked);
VL_ACCESSOR(VlAgpsSetDirectChecked);
// Direct field raising the settings-changed byte; floats within 1e-5 ignored.
VL_ACCESSOR(VlAgpsSetDirectRaise);
// Bit user1 of FmStateFlags.
VL_ACCESSOR(VlAgpsGetStateBit);
VL_ACCESSOR(VlAgpsSetStateBit);
// Inert: the getter fills nothing, the setter does nothing.
VL_ACCESSOR(VlAgpsGetInert);
VL_ACCESSOR(VlAgpsSetInert);
// Inert with the argument check (-11).
VL_ACCESSOR(VlAgpsGetInertChecked);
VL_ACCESSOR(VlAgpsSetInertChecked);

// Storage helpers (type = VlVariantType of the field).
int32_t VlAgpsFieldLoad(const void* pField, uint32_t type, VlVariant* value);
int32_t VlAgpsFieldStore(void* pField, uint32_t type, const VlVariant* value);
// True when the field holds the value (floats and doubles within tolerance).
bool VlAgpsFieldEquals(const void* pField, uint32_t type, const VlVariant* value, double tolerance);

// Offsets as user words.
#define VL_REC(field) static_cast<uint32_t>(offsetof(VlAgpsData, field))
#define VL_SET(field) static_cast<uint32_t>(offsetof(FmSettings, field))

// Row builders: F flags, N name, T type.
#define VL_ROW_TABLE(N, CHILD)                                          \
    {                                                                   \
        .flags = 0, .name = N, .type = VL_VARIANT_TABLE, .child = CHILD \
    }
#define VL_ROW(F, N, T, G, S, U1, U2)                                                        \
    {                                                                                        \
        .flags = F, .name = N, .type = T, .getter = G, .setter = S, .user1 = U1, .user2 = U2 \
    }
#define VL_ROW_BOOL(F, N, G, S, U1, U2)                                                                     \
    {                                                                                                       \
        .flags = F, .name = N, .type = VL_VARIANT_BOOL, .getter = G, .setter = S, .user1 = U1, .user2 = U2, \
        .allowedValues = gVorlaneBoolValuesTable                                                            \
    }
#define VL_ROW_RANGE(N, T, G, S, U1, U2, MIN, MAX)                                                                    \
    {                                                                                                                 \
        .flags = 18, .name = N, .type = T, .getter = G, .setter = S, .user1 = U1, .user2 = U2, .min = MIN, .max = MAX \
    }
#define VL_ROW_ENUM(N, T, G, S, U1, U2, MIN, MAX, LIST)                                                                \
    {                                                                                                                  \
        .flags = 19, .name = N, .type = T, .getter = G, .setter = S, .user1 = U1, .user2 = U2, .min = MIN, .max = MAX, \
        .allowedValues = LIST                                                                                          \
    }
// Staged, direct, direct raising.
#define VL_S(N, T, FIELD) VL_ROW(16, N, T, VlAgpsGetStaged, VlAgpsSetStaged, VL_SET(FIELD), T)
#define VL_D(N, T, FIELD) VL_ROW(16, N, T, VlAgpsGetDirect, VlAgpsSetDirect, VL_REC(FIELD), T)
#define VL_DP(N, T, FIELD) VL_ROW(16, N, T, VlAgpsGetDirect, VlAgpsSetDirectRaise, VL_REC(FIELD), T)

extern const char* const gVorlaneBoolValuesTable[];
extern const char* const gThreadPriorityNames[];

// Sub-tables of CONFIG defined with the tuning keys.
extern const VlPropertyEntry gVorlaneConfigTracking[];
extern const VlPropertyEntry gVorlaneConfigSpThresholds[];
extern const VlPropertyEntry gVorlaneConfigAiding[];
extern const VlPropertyEntry gVorlaneConfigHotStart[];
extern const VlPropertyEntry gVorlaneConfigColdStart[];
extern const VlPropertyEntry gVorlaneConfigUnifiedHotStart[];
extern const VlPropertyEntry gVorlaneConfigThreshold[];
extern const VlPropertyEntry gVorlaneConfigAutomatic[];
extern const VlPropertyEntry gVorlaneConfigDpm[];
extern const VlPropertyEntry gVorlaneConfigFmThread[];
extern const VlPropertyEntry gVorlaneConfigOutputScheduler[];
// Threshold accessors (CONFIG/NAV/REGRESSION and DISPLAY_PARAMS use them too).
VL_ACCESSOR(VlAgpsGetThreshold);
VL_ACCESSOR(VlAgpsSetThreshold);
VL_ACCESSOR(VlAgpsSetThresholdPlain);
#define VL_THR(field) static_cast<uint32_t>(offsetof(VlSpThresholds, field))
