// The small interfaces: LOG (checks and discards), DUMMY (does nothing) and
// CALLBACK (hands each write to a function the host registered under the
// interface's own name). CALLBACK calls only what was registered as a
// callback (VlCommCallbackRegister), never another context entry. Uses the
// context registry; no threads.
#pragma once

#include <cstdint>

#include "engine/comm/comm_mgr.h"

constexpr uint32_t VL_COMM_LOG_FUNC_NAME_MAX = 31;

struct VlCommLogInterface {
    VlCommInterface base;
    uint8_t level;
    uint32_t enabled;
    char functionName[VL_COMM_LOG_FUNC_NAME_MAX + 1];
};

// Output function of a CALLBACK interface; the bytes are valid during the call.
using VlCommOutputFunction = void (*)(const char* bytes, uint32_t length);

// What the host registers in the context registry under the interface's
// name, through VlCommCallbackRegister only: a Write calls the function of a
// record registered that way and refuses any other registry entry.
struct VlCommCallbackRegistration {
    VlCommOutputFunction function;
};
constexpr uint32_t VL_COMM_CALLBACKS_MAX = 10;  // as many as the registry has rows

struct VlCommCallbackInterface {
    VlCommInterface base;
    VlCommOutputFunction function;
};

// Fills *pRegistration and registers it under name (the record must outlive
// every interface that uses it). -1 for null arguments, -34 when
// VL_COMM_CALLBACKS_MAX records are known; the registry's error.
int32_t VlCommCallbackRegister(const char* name, VlCommCallbackRegistration* pRegistration,
                               VlCommOutputFunction function);

extern const VlCommClass VlCommInterfaceLogObject;
extern const VlCommClass VlCommInterfaceDummyObject;
extern const VlCommClass VlCommInterfaceCallbackObject;
extern const VlPropertyEntry gVlCommLogProperties[];
