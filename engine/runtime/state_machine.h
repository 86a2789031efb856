// State-table runner: executes constant tables of states (guards, an action
// that is a handler or a nested machine, transitions chosen by the action's
// result) for the modes, the flow manager and the navigation manager.
// Owns no state: everything lives in the caller's context and the tables.
// Uses only status.h; never allocates, never locks, runs on the calling thread.
#pragma once

#include <cstdint>

#include "engine/runtime/status.h"

struct VlStateMachine;

// Action of a state. previousResult is the result of the last action that ran.
using VlStateHandler = int32_t (*)(void* userData, void* context, int32_t previousResult);
// Guard: 0 skips the state's action and transitions and follows the else state.
// jumpCount counts explicit jumps into this state since the run last moved on
// by position; guards use it to bound retries.
using VlStateGuard = int32_t (*)(void* userData, void* context, int32_t jumpCount, int32_t previousResult);

// Kinds of action (bit tests: any value with bit 0 or 1 set runs a handler).
constexpr uint32_t VL_STATE_KIND_NONE = 0;
constexpr uint32_t VL_STATE_KIND_HANDLER = 1;
constexpr uint32_t VL_STATE_KIND_HANDLER_ALT = 2;  // behaves as VL_STATE_KIND_HANDLER
constexpr uint32_t VL_STATE_KIND_MACHINE = 4;

// State indexes with a meaning of their own.
constexpr int16_t VL_STATE_NEXT = -1;  // guard else state: the next state in the array
constexpr int16_t VL_STATE_END = -2;   // any negative next state other than -1 in a guard ends the run

// Transition results with a meaning of their own.
constexpr int32_t VL_STATE_ANY_SUCCESS = 0;                    // matches any result >= 0
constexpr int32_t VL_STATE_ANY_FAILURE = VL_ERR_ANY_NEGATIVE;  // -39: matches any result < 0

// Guard row.
struct VlStateCondition {
    VlStateGuard cond;
    int16_t elseState;  // -1: next state; >= 0: jump there; other negative: end the run
};

// Transition row.
struct VlStateAction {
    int32_t result;     // exact result, or 0 / -39 wildcards
    int16_t nextState;  // >= 0: go there; any negative value ends the run
};

union VlStateMachineActionSlot {
    VlStateHandler handler;          // kinds 1 and 2
    const VlStateMachine* pMachine;  // kind 4
};

struct VlStateMachineState {
    uint32_t kind;
    VlStateMachineActionSlot action;
    uint8_t numConditions;
    const VlStateCondition* pConditions;
    uint8_t numActions;
    const VlStateAction* pActions;
    void* userData;  // handed to the handler and the guards
    const char* name;
};

struct VlStateMachine {
    const char* name;
    const VlStateMachineState* pStates;
    uint16_t numStates;
};

// A state row running a handler or a nested machine, with its guards and its
// result actions.
constexpr VlStateMachineState VlHandlerState(VlStateHandler handler, const char* name, uint8_t numConditions = 0,
                                             const VlStateCondition* pConditions = nullptr, uint8_t numActions = 0,
                                             const VlStateAction* pActions = nullptr, void* userData = nullptr)
{
    return {.kind = VL_STATE_KIND_HANDLER,
            .action = {.handler = handler},
            .numConditions = numConditions,
            .pConditions = pConditions,
            .numActions = numActions,
            .pActions = pActions,
            .userData = userData,
            .name = name};
}

constexpr VlStateMachineState VlMachineState(const VlStateMachine* pMachine, const char* name,
                                             uint8_t numConditions = 0, const VlStateCondition* pConditions = nullptr,
                                             uint8_t numActions = 0, const VlStateAction* pActions = nullptr,
                                             void* userData = nullptr)
{
    return {.kind = VL_STATE_KIND_MACHINE,
            .action = {.pMachine = pMachine},
            .numConditions = numConditions,
            .pConditions = pConditions,
            .numActions = numActions,
            .pActions = pActions,
            .userData = userData,
            .name = name};
}

// Runs machine from startState with context handed to every guard and handler.
// x and y are not interpreted, only handed on to nested runs (the flow manager
// passes its mode-switch event and a run-context byte).
// Returns the last action's result; -1 for a null machine; 0 without running
// anything when startState lies outside the table.
int32_t VlStateMachineRun(const VlStateMachine* machine, void* context, int16_t startState, void* x, void* y);
