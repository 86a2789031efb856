// The runner keeps only the current state, the last result and the jump count
// on its stack; nested machines recurse once per nesting level.
#include "engine/runtime/state_machine.h"

namespace {

// Runs a table of states: each pass checks the current row's guards, runs its action and takes the
// first transition whose result matches, exactly or by wildcard. Each action's result is passed to
// the next guards and handlers. The run ends on a negative target or when the index leaves the
// table.
bool VlStateMachineResultMatches(int32_t rowResult, int32_t result)
{
    if (rowResult == result) return true;
    if (rowResult == VL_STATE_ANY_SUCCESS) return result >= 0;
    if (rowResult == VL_STATE_ANY_FAILURE) return result < 0;
    return false;
}

}  // namespace

int32_t VlStateMachineRun(const VlStateMachine* machine, void* context, int16_t startState, void* x, void* y)
{
    if (machine == nullptr) return VL_ERR_ARGUMENT;
    const int32_t numStates = machine->numStates;
    if (startState < 0 || startState >= numStates || machine->pStates == nullptr) return VL_OK;

    int32_t result = 0;
    int32_t jumpCount = 0;
    int32_t state = startState;

    while (state >= 0 && state < numStates) {
        const VlStateMachineState& row = machine->pStates[state];

        // Guards: the first one that fails decides where the run goes.
        bool guarded = false;
        for (uint8_t i = 0; i < row.numConditions; ++i) {
            const VlStateCondition& condition = row.pConditions[i];
            // A null guard counts as passed.
            if (condition.cond == nullptr || condition.cond(row.userData, context, jumpCount, result) != 0) continue;
            guarded = true;
            if (condition.elseState == VL_STATE_NEXT) {
                state += 1;
                jumpCount = 0;
            } else if (condition.elseState >= 0) {
                state = condition.elseState;
                // If a state jumps to itself, its guard sees 0, 1, 2, 3; one that tests jumpCount
                // < 3 allows three runs.
                jumpCount += 1;
            } else {
                return result;
            }
            break;
        }
        // The new row's own guards are checked before any action runs.
        if (guarded) continue;

        // Action.
        if ((row.kind & (VL_STATE_KIND_HANDLER | VL_STATE_KIND_HANDLER_ALT)) != 0) {
            result = row.action.handler != nullptr ? row.action.handler(row.userData, context, result) : 0;
        } else if (row.kind == VL_STATE_KIND_MACHINE) {
            // The nested run's last result drives this row's transitions.
            result = VlStateMachineRun(row.action.pMachine, context, 0, x, y);
        } else {
            result = 0;
        }

        // Transitions, strictly in table order.
        const VlStateAction* winner = nullptr;
        for (uint8_t i = 0; i < row.numActions; ++i) {
            // A wildcard placed before an exact row hides it: with -39 first, a -3 row is never
            // reached.
            if (VlStateMachineResultMatches(row.pActions[i].result, result)) {
                winner = &row.pActions[i];
                break;
            }
        }
        // Without a match the run moves on by position; after the last row this ends the loop.
        if (winner == nullptr) {
            state += 1;
            jumpCount = 0;
        } else {
            jumpCount += 1;
            if (winner->nextState < 0) return result;
            state = winner->nextState;
        }
    }
    return result;
}
