/*
 * Checks VlStateMachineRun against small constant state tables by comparing the returned result
 * with the order of the calls made. The shared Handler and Guard find their state's number through
 * userData and the test's script through context, so one Trace both feeds a run with results and
 * records what it saw. The runs show the cycle the tables rely on: guards decide whether an action
 * runs, its result is tried against the state's rows in order, and a match names the next state
 * while no match moves on to the following one. Running off the table ends the run with the last
 * result.
 */
#include "engine/runtime/state_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What the handlers and guards saw, in call order.
struct Trace {
    // Entries are "run" or "guard" plus the state's number, so a guard that stops its action shows
    // as a guard entry without a run entry of the same number.
    std::vector<std::string> calls;
    // Zero unless a test sets it, and 0 counts as success for the wildcard rows.
    int32_t nextResult[8] = {};  // result each state's handler returns
    // Left at 0 the guard fails, so a test that wants a guarded action to run must set its entry.
    int32_t guardPass[8] = {};   // 1: the state's guard lets the action run
    // Handlers and guards both append here, so a guarded state that runs adds two entries.
    std::vector<int32_t> seenPrevious;
    // Guards alone append here, since a handler is not given the jump count.
    std::vector<int32_t> seenJumps;
};

// Passed as userData so that one handler and one guard can serve every state and still tell which
// one was called.
struct StateTag {
    int index;
};

// Plays back the script: it records the call and the result handed in, then returns the value the
// test stored for this state. It changes nothing else, so the table alone decides where the run
// goes next.
int32_t Handler(void* userData, void* context, int32_t previousResult)
{
    auto* trace = static_cast<Trace*>(context);
    const int index = static_cast<StateTag*>(userData)->index;
    trace->calls.push_back("run" + std::to_string(index));
    trace->seenPrevious.push_back(previousResult);
    return trace->nextResult[index];
}

// Records like Handler but answers from guardPass, where non-zero lets the action run. It sees the
// previous result without replacing it.
int32_t Guard(void* userData, void* context, int32_t jumpCount, int32_t previousResult)
{
    auto* trace = static_cast<Trace*>(context);
    const int index = static_cast<StateTag*>(userData)->index;
    trace->calls.push_back("guard" + std::to_string(index));
    trace->seenJumps.push_back(jumpCount);
    trace->seenPrevious.push_back(previousResult);
    return trace->guardPass[index];
}

// Each tag holds its own position, and there are eight to match the arrays in Trace. The tags have
// static storage because the static tables keep pointers to them.
StateTag gTags[8] = {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}};

// Builds a state that runs Handler. The index must equal the state's position in its table, or the
// trace would name the wrong state, and the counts must match the arrays passed with them. With
// the defaults there are no guards and no rows, so the state runs unconditionally and the next one
// follows.
constexpr VlStateMachineState HandlerState(int index, const VlStateAction* rows = nullptr, uint8_t rowCount = 0,
                                           const VlStateCondition* guards = nullptr, uint8_t guardCount = 0)
{
    return VlStateMachineState{.kind = VL_STATE_KIND_HANDLER,
                               .action = {.handler = Handler},
                               .numConditions = guardCount,
                               .pConditions = guards,
                               .numActions = rowCount,
                               .pActions = rows,
                               .userData = &gTags[index],
                               .name = "state"};
}

using Calls = std::vector<std::string>;

TEST(StateMachine, NullMachineIsAnArgumentError)
{
    EXPECT_EQ(VlStateMachineRun(nullptr, nullptr, 0, nullptr, nullptr), VL_ERR_ARGUMENT);
}

// With two states, 2 is one past the last and -1 lies before the first. Both give 0 rather than an
// argument error.
TEST(StateMachine, StartStateOutsideTheTableRunsNothing)
{
    static const VlStateMachineState states[] = {HandlerState(0), HandlerState(1)};
    static const VlStateMachine machine = {.name = "TwoSM", .pStates = states, .numStates = 2};
    Trace trace;
    // A run that began at state 0 after all would bring this 5 into play, besides leaving an entry
    // in calls.
    trace.nextResult[0] = 5;
    EXPECT_EQ(VlStateMachineRun(&machine, &trace, 2, nullptr, nullptr), 0);
    EXPECT_EQ(VlStateMachineRun(&machine, &trace, -1, nullptr, nullptr), 0);
    EXPECT_TRUE(trace.calls.empty());
}

TEST(StateMachine, WithoutRowsRunsStatesInOrderAndHandsOnTheResult)
{
    static const VlStateMachineState states[] = {HandlerState(0), HandlerState(1), HandlerState(2)};
    static const VlStateMachine machine = {.name = "LineSM", .pStates = states, .numStates = 3};
    Trace trace;
    trace.nextResult[0] = 7;
    // A negative result does not stop a run by itself: with no row to match, state 2 still follows
    // and is handed the -3.
    trace.nextResult[1] = -3;
    trace.nextResult[2] = 11;
    EXPECT_EQ(VlStateMachineRun(&machine, &trace, 0, nullptr, nullptr), 11);
    EXPECT_EQ(trace.calls, (Calls{"run0", "run1", "run2"}));
    // The first handler is given 0 because nothing ran before it; the 11 of the last state appears
    // only as the return value.
    EXPECT_EQ(trace.seenPrevious, (std::vector<int32_t>{0, 7, -3}));
}

// One row table, one result each: where does the run go and what does it return?
struct WildcardCase {
    // Label printed with a failed expectation, since the cases share one loop.
    const char* what;
    // What state 0's handler returns, the only input that differs between the cases.
    int32_t result;
    Calls expected;
    // Result of the last state that ran, which is state 0 itself when a row ends the run there.
    int32_t expectedReturn;
};

TEST(StateMachine, SuccessWildcardJumpsOnlyForNonNegativeResults)
{
    // State 0's single row: 0 -> state 2. A negative result falls through to state 1.
    static const VlStateAction rows0[] = {{.result = VL_STATE_ANY_SUCCESS, .nextState = 2}};
    static const VlStateMachineState states[] = {HandlerState(0, rows0, 1), HandlerState(1), HandlerState(2)};
    static const VlStateMachine machine = {.name = "WildSM", .pStates = states, .numStates = 3};
    // State 2 leaves its result at 0, so all cases return 0 and the call order alone tells a jump
    // from a fall-through: 42 skips state 1, while -7 goes through it.
    const WildcardCase cases[] = {
        {"zero", 0, {"run0", "run2"}, 0},
        {"positive", 42, {"run0", "run2"}, 0},
        {"negative", -7, {"run0", "run1", "run2"}, 0},
    };
    for (const auto& c : cases) {
        // A fresh trace for each case, because calls would otherwise pile up from one run to the
        // next.
        Trace trace;
        trace.nextResult[0] = c.result;
        EXPECT_EQ(VlStateMachineRun(&machine, &trace, 0, nullptr, nullptr), c.expectedReturn) << c.what;
        EXPECT_EQ(trace.calls, c.expected) << c.what;
    }
}

TEST(StateMachine, FailureWildcardMatchesAnyNegativeAndCanEndTheRun)
{
    // Rows [5 -> 3, -39 -> -1]: -7 ends the run through the wildcard; 5 goes to 3.
    static const VlStateAction rows0[] = {{.result = 5, .nextState = 3},
                                          {.result = VL_STATE_ANY_FAILURE, .nextState = -1}};
    static const VlStateMachineState states[] = {HandlerState(0, rows0, 2), HandlerState(1), HandlerState(2),
                                                 HandlerState(3)};
    static const VlStateMachine machine = {.name = "FailSM", .pStates = states, .numStates = 4};
    // The -7 comes back unchanged because the run ends right after state 0. The 6 matches neither
    // row, so the run walks through states 1 and 2 to state 3 and returns its 9.
    const WildcardCase cases[] = {
        {"negative ends", -7, {"run0"}, -7},
        {"exact row", 5, {"run0", "run3"}, 9},
        {"unmatched positive", 6, {"run0", "run1", "run2", "run3"}, 9},
    };
    for (const auto& c : cases) {
        Trace trace;
        trace.nextResult[0] = c.result;
        // Differs from every result fed to state 0, so a return of 9 shows that state 3 ran last.
        trace.nextResult[3] = 9;
        EXPECT_EQ(VlStateMachineRun(&machine, &trace, 0, nullptr, nullptr), c.expectedReturn) << c.what;
        EXPECT_EQ(trace.calls, c.expected) << c.what;
    }
}

TEST(StateMachine, WildcardRowBeforeAnExactRowTakesPrecedence)
{
    // Both rows match -22, and the first one decides. If the exact row won instead, the run would
    // end after state 0 and return -22 rather than state 1's 3.
    static const VlStateAction rows0[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = 1},
                                          {.result = -22, .nextState = VL_STATE_END}};
    static const VlStateMachineState states[] = {HandlerState(0, rows0, 2), HandlerState(1)};
    static const VlStateMachine machine = {.name = "OrderSM", .pStates = states, .numStates = 2};
    Trace trace;
    trace.nextResult[0] = -22;
    trace.nextResult[1] = 3;
    EXPECT_EQ(VlStateMachineRun(&machine, &trace, 0, nullptr, nullptr), 3);
    EXPECT_EQ(trace.calls, (Calls{"run0", "run1"}));
}

TEST(StateMachine, FailedGuardJumpsWithoutRunningTheActionAndCountsTheJump)
{
    // State 0 runs and falls through; state 1's guard fails with else state 3;
    // state 3's guard passes and sees jump count 1 and state 0's result.
    static const VlStateCondition guard1[] = {{.cond = Guard, .elseState = 3}};
    static const VlStateCondition guard3[] = {{.cond = Guard, .elseState = VL_STATE_NEXT}};
    // These rows must not be consulted, because the action never runs. Applied to the previous
    // result 4, the wildcard would match and lead to state 2 instead of the guard's else state 3.
    static const VlStateAction rows1[] = {{.result = VL_STATE_ANY_SUCCESS, .nextState = 2}};
    static const VlStateMachineState states[] = {HandlerState(0), HandlerState(1, rows1, 1, guard1, 1), HandlerState(2),
                                                 HandlerState(3, nullptr, 0, guard3, 1)};
    static const VlStateMachine machine = {.name = "GuardSM", .pStates = states, .numStates = 4};
    Trace trace;
    trace.nextResult[0] = 4;
    trace.nextResult[3] = 8;
    trace.guardPass[1] = 0;
    trace.guardPass[3] = 1;
    EXPECT_EQ(VlStateMachineRun(&machine, &trace, 0, nullptr, nullptr), 8);
    EXPECT_EQ(trace.calls, (Calls{"run0", "guard1", "guard3", "run3"}));
    // State 1 was reached by moving on, so its guard sees 0. The failed guard's move to state 3
    // counts as a jump, so the next guard sees 1.
    EXPECT_EQ(trace.seenJumps, (std::vector<int32_t>{0, 1}));
    // guard1 and guard3 and run3 all see run0's result.
    EXPECT_EQ(trace.seenPrevious, (std::vector<int32_t>{0, 4, 4, 4}));
}

TEST(StateMachine, GuardElseNextMovesOnWithJumpCountReset)
{
    static const VlStateCondition guard1[] = {{.cond = Guard, .elseState = VL_STATE_NEXT}};
    static const VlStateCondition guard2[] = {{.cond = Guard, .elseState = VL_STATE_NEXT}};
    // The target is the state that would follow anyway, but a matched row still counts as a jump,
    // which gives the first guard something to see before the reset.
    static const VlStateAction rows0[] = {{.result = VL_STATE_ANY_SUCCESS, .nextState = 1}};
    static const VlStateMachineState states[] = {HandlerState(0, rows0, 1), HandlerState(1, nullptr, 0, guard1, 1),
                                                 HandlerState(2, nullptr, 0, guard2, 1)};
    static const VlStateMachine machine = {.name = "NextSM", .pStates = states, .numStates = 3};
    Trace trace;
    trace.guardPass[1] = 0;
    trace.guardPass[2] = 1;
    trace.nextResult[2] = 1;
    EXPECT_EQ(VlStateMachineRun(&machine, &trace, 0, nullptr, nullptr), 1);
    EXPECT_EQ(trace.calls, (Calls{"run0", "guard1", "guard2", "run2"}));
    // The row's jump gives 1 at state 1. Its guard then fails with VL_STATE_NEXT, which is no jump
    // and puts the count back to 0 for state 2.
    EXPECT_EQ(trace.seenJumps, (std::vector<int32_t>{1, 0}));
}

TEST(StateMachine, GuardWithNegativeElseStateEndsWithThePreviousResult)
{
    // The negative value is a target that ends the run, not a result: the caller gets state 0's
    // -4, never this -5.
    static const VlStateCondition guard1[] = {{.cond = Guard, .elseState = -5}};
    static const VlStateMachineState states[] = {HandlerState(0), HandlerState(1, nullptr, 0, guard1, 1),
                                                 HandlerState(2)};
    static const VlStateMachine machine = {.name = "StopSM", .pStates = states, .numStates = 3};
    Trace trace;
    // State 0 has no rows, so even this failure moves on to state 1 and its guard.
    trace.nextResult[0] = -4;
    trace.guardPass[1] = 0;
    EXPECT_EQ(VlStateMachineRun(&machine, &trace, 0, nullptr, nullptr), -4);
    EXPECT_EQ(trace.calls, (Calls{"run0", "guard1"}));
}

TEST(StateMachine, GuardsBoundRetriesThroughTheJumpCount)
{
    // State 0 loops back to itself on success until its guard stops it after
    // three jumps; then the else state leads to state 1.
    static const VlStateCondition guard0[] = {{.cond = [](void*, void* context, int32_t jumpCount, int32_t) -> int32_t {
                                                   static_cast<Trace*>(context)->seenJumps.push_back(jumpCount);
                                                   // Passes at counts 0, 1 and 2 and fails at 3, so
                                                   // state 0 runs three times: once on entry and once
                                                   // after each of the first two jumps.
                                                   return jumpCount < 3 ? 1 : 0;
                                               },
                                               .elseState = 1}};
    // State 0's result stays 0, which the wildcard matches each time, so the guard is the only way
    // out of the loop.
    static const VlStateAction rows0[] = {{.result = VL_STATE_ANY_SUCCESS, .nextState = 0}};
    static const VlStateMachineState states[] = {HandlerState(0, rows0, 1, guard0, 1), HandlerState(1)};
    static const VlStateMachine machine = {.name = "RetrySM", .pStates = states, .numStates = 2};
    Trace trace;
    trace.nextResult[1] = 2;
    EXPECT_EQ(VlStateMachineRun(&machine, &trace, 0, nullptr, nullptr), 2);
    EXPECT_EQ(trace.calls, (Calls{"run0", "run0", "run0", "run1"}));
    // Four guard calls to three runs: the last one, at count 3, is the refusal.
    EXPECT_EQ(trace.seenJumps, (std::vector<int32_t>{0, 1, 2, 3}));
}

// Nests machines two deep to show that a result travels up unchanged and is then matched by the
// outer rows like a handler's own.
TEST(StateMachine, NestedMachineResultBecomesTheOuterResult)
{
    static const VlStateMachineState inner[] = {
        {.kind = VL_STATE_KIND_HANDLER_ALT,
         .action = {.handler = [](void*, void* context, int32_t previous) -> int32_t {
             // Adding the previous result makes a non-zero start visible: with add at 5, a sum of
             // 5 means the inner run began from 0.
             return previous + *static_cast<int32_t*>(context);
         }},
         .numConditions = 0,
         .pConditions = nullptr,
         .numActions = 0,
         .pActions = nullptr,
         .userData = nullptr,
         .name = "Inner0"}};
    static const VlStateMachine innerMachine = {.name = "InnerSM", .pStates = inner, .numStates = 1};
    // The middle machine has neither rows nor guards, so whatever the inner machine returns is its
    // own result too.
    static const VlStateMachineState deeper[] = {{.kind = VL_STATE_KIND_MACHINE,
                                                  .action = {.pMachine = &innerMachine},
                                                  .numConditions = 0,
                                                  .pConditions = nullptr,
                                                  .numActions = 0,
                                                  .pActions = nullptr,
                                                  .userData = nullptr,
                                                  .name = "Deeper0"}};
    static const VlStateMachine deeperMachine = {.name = "DeeperSM", .pStates = deeper, .numStates = 1};
    static const VlStateAction outerRows[] = {{.result = 5, .nextState = -1}};
    // The second state has no action and turns the result into 0, so the return value tells
    // whether the run stopped at the first state or went on.
    static const VlStateMachineState outer[] = {{.kind = VL_STATE_KIND_MACHINE,
                                                 .action = {.pMachine = &deeperMachine},
                                                 .numConditions = 0,
                                                 .pConditions = nullptr,
                                                 .numActions = 1,
                                                 .pActions = outerRows,
                                                 .userData = nullptr,
                                                 .name = "Outer0"},
                                                {.kind = VL_STATE_KIND_NONE,
                                                 .action = {.handler = nullptr},
                                                 .numConditions = 0,
                                                 .pConditions = nullptr,
                                                 .numActions = 0,
                                                 .pActions = nullptr,
                                                 .userData = nullptr,
                                                 .name = "Outer1"}};
    static const VlStateMachine outerMachine = {.name = "OuterSM", .pStates = outer, .numStates = 2};
    int32_t add = 5;
    // The inner handler starts from result 0, so the nested run yields 5 and the
    // outer row for 5 ends the run before the no-action state would reset it to 0.
    EXPECT_EQ(VlStateMachineRun(&outerMachine, &add, 0, &add, nullptr), 5);
    // A nested result of 6 matches no outer row, so the run moves on to the second state and ends
    // with 0.
    add = 6;
    EXPECT_EQ(VlStateMachineRun(&outerMachine, &add, 0, &add, nullptr), 0);
}

TEST(StateMachine, StateWithoutActionGivesResultZero)
{
    // The second state has a handler filled in, yet it is not called: the kind decides whether
    // there is an action, not the pointer. The -3 from state 0 is not carried through either, but
    // replaced by 0.
    static const VlStateMachineState states[] = {HandlerState(0),
                                                 {.kind = 8,
                                                  .action = {.handler = Handler},
                                                  .numConditions = 0,
                                                  .pConditions = nullptr,
                                                  .numActions = 0,
                                                  .pActions = nullptr,
                                                  .userData = &gTags[1],
                                                  .name = "NoAction"}};
    static const VlStateMachine machine = {.name = "NoneSM", .pStates = states, .numStates = 2};
    Trace trace;
    trace.nextResult[0] = -3;
    EXPECT_EQ(VlStateMachineRun(&machine, &trace, 0, nullptr, nullptr), 0);
    EXPECT_EQ(trace.calls, (Calls{"run0"}));
}

TEST(StateMachine, JumpPastTheEndEndsTheRun)
{
    // Target 9 in a table of two states ends the run just as a negative target does, with state
    // 0's 3 as the result. It is not clamped to the last state, so state 1 stays out of the trace.
    static const VlStateAction rows0[] = {{.result = VL_STATE_ANY_SUCCESS, .nextState = 9}};
    static const VlStateMachineState states[] = {HandlerState(0, rows0, 1), HandlerState(1)};
    static const VlStateMachine machine = {.name = "EdgeSM", .pStates = states, .numStates = 2};
    Trace trace;
    trace.nextResult[0] = 3;
    EXPECT_EQ(VlStateMachineRun(&machine, &trace, 0, nullptr, nullptr), 3);
    EXPECT_EQ(trace.calls, (Calls{"run0"}));
}

}  // namespace
