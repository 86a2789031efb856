// Stand-in of the outside SUPL client library ("libsupl"): the functions the
// engine's SUPL bridge calls, and a session that delivers assistance from a
// scenario the host gives it (reference time, the sky's ephemerides, the
// position with an error) by calling the engine's exported delivery
// functions or by writing tagged records into the engine's FIFO. It includes
// no engine header and reaches the engine only through those two ways.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The client's quality-of-position record (passed through, not read).
typedef struct TVlSetQoP_t {
    uint8_t horizontalAccuracy;
    uint8_t verticalAccuracy;
    uint16_t maxLocationAge;
    uint8_t delay;
} TVlSetQoP_t;

int supl_task_enable(void);
int supl_task_disable(void);
// 0 when the message handler is ready within timeout (ms).
int supl_QBX_waitForSUPLMsgHandlerReady(uint16_t timeoutMs);
int supl_QBX_chgVersion(uint8_t major, uint8_t minor, uint8_t servInd);
int supl_QBX_setH_SLP(char* fqdn, uint32_t ip, uint16_t port);
// 0 when a session was started; the session delivers on a thread of its own.
int supl_QBX_startSISession(uint16_t flagAssistanceRequired, TVlSetQoP_t* qop);
uint16_t supl_QBX_getSuplServerPort(void);
char* supl_QBX_getFQDN_H_SLP(void);

// ---- Stand-in controls (hosts and tests).
enum SuplStandinDelivery {
    SUPL_STANDIN_BY_CALL = 0,  // the exported VL_deliverAssistData_* functions
    SUPL_STANDIN_BY_FIFO = 1,  // records into "/data/vl/supl/s2efifo" under $SKYTRACE_ROOT
};

typedef struct SuplStandinScenario {
    uint16_t week;       // GPS week as the client sends it (10 bits when below 1024)
    uint32_t seconds;    // of the week
    uint32_t subSecond;  // the sub-second word
    double latitude;     // as the client sends it
    double longitude;
    double altitude;          // m
    double errorNorthM;       // added to the latitude (m), as a network position is off
    uint8_t ephemeris[2019];  // the collection image the engine reads
    uint32_t delivery;        // SuplStandinDelivery
    uint32_t delayMs;         // wait before delivering (a late session)
    uint8_t failStart;        // 1: sessions are refused
    uint8_t handlerNotReady;  // 1: the message handler never gets ready
} SuplStandinScenario;

void supl_standin_scenario_set(const SuplStandinScenario* scenario);
// Sessions started so far, and the flags of the last one.
uint32_t supl_standin_sessions(void);
uint16_t supl_standin_last_flags(void);
// Waits until the running session has delivered everything (0), or -1 when
// none runs or it did not end within timeoutMs.
int supl_standin_wait_session(uint32_t timeoutMs);

#ifdef __cplusplus
}
#endif
