// libFuzzer target: the command channel whole, as a peer reaches it: bytes
// into the NMEA protocol of an initialised engine, its sentences parsed and
// checked (control channel, command keywords and arguments, property paths)
// and handed to the engine's command, PROP-SET and PROP-GET handlers, whose
// answers go back out through the protocol. The first byte's low bit picks
// the source: 0 a control channel, 1 a port that only reads. The engine
// record is restored after each input; commands that end the engine find no
// close callback and no flow manager here. Run with SKYTRACE_ROOT set to a
// scratch directory.
// fuzz-seeds: engine/core/testdata/command_channel/*.txt engine/comm/protocols/testdata/nmea_in_*.txt
// fuzz-dict: "$PVLDC," "$PVLDP," "SET," "GET," "CLE," "SETMODE," "BIASINC," "BIASDEC," "SHUTDOWN" "CM" "*00\x0D\x0A" "CONFIG/" "GGA"
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/comm/comm_mgr.h"
#include "engine/comm/protocols/nmea_protocol.h"
#include "engine/core/agps_init.h"
#include "engine/core/fuzz_engine.h"
#include "engine/core/commands.h"
#include "engine/core/engine_requests.h"
#include "engine/core/subsystem_seams.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/os/os_time.h"

namespace {

VlAgpsData* s_data = nullptr;
VlCommObject* s_nmea = nullptr;
VlCommObject* s_port = nullptr;
std::vector<uint8_t> s_pristine;

bool Wire(VlCommMgr* mgr)
{
    if (VlCommCreateObject(mgr, "FUZZ-NMEA", "NMEA", nullptr) < 0) return false;
    if (VlCommCreateObject(mgr, "FUZZ-PORT", "DUMMY", nullptr) < 0) return false;
    if (VlCommAttachInterface(mgr, "FUZZ-NMEA", "FUZZ-PORT") < 0) return false;
    for (uint32_t type : {VL_MSG_COMMAND, VL_MSG_STATUS, VL_MSG_PROPERTY}) {
        VlCommAttachOutgoingMessage(mgr, type, "FUZZ-NMEA", VL_MSG_CLASS_DATA);
    }
    VlCommSetMsgHandler(mgr, "FUZZ-NMEA", VL_MSG_COMMAND, VlAgpsHandleCommandRequest, s_data);
    VlCommSetMsgHandler(mgr, "FUZZ-NMEA", VL_MSG_PROP_SET, VlAgpsHandleNewPropSetRequest, s_data);
    VlCommSetMsgHandler(mgr, "FUZZ-NMEA", VlMsgRequestId(VL_MSG_PROP_GET), VlAgpsHandleNewPropGetRequest, s_data);
    s_nmea = VlCommFindObject(mgr, "FUZZ-NMEA");
    s_port = VlCommFindObject(mgr, "FUZZ-PORT");
    return s_nmea != nullptr && s_port != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The engine's clock moves a second at every look: the status pacing
    // (two sentences in any 105 ms) never sleeps between an input's answers.
    VlOsTimespec now{};
    VlOsTimeGetRealtime(&now);
    VlOsTimeHoldStepping(&now, 1000000000);
    s_data = VlFuzzEngineCreate();
    if (s_data == nullptr) return 0;
    if (s_data->commMgr == nullptr || !Wire(s_data->commMgr)) {
        s_data = nullptr;
        return 0;
    }
    s_pristine.assign(reinterpret_cast<uint8_t*>(s_data), reinterpret_cast<uint8_t*>(s_data) + sizeof(VlAgpsData));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (s_data == nullptr || size < 1 || size > 8192) return 0;
    const VlCommSource fromPort{.pInterface = s_port, .peer = 0};
    const VlCommSource* source = (data[0] & 1) != 0 ? &fromPort : nullptr;
    VlCommProtocolNmeaHandleIncomingFrom(s_nmea, source, reinterpret_cast<const char*>(data + 1),
                                         static_cast<uint32_t>(size - 1));
    FmUpdateSettings(s_data);
    VlAgpsSnapDurationForgetForTest();
    std::memcpy(static_cast<void*>(s_data), s_pristine.data(), s_pristine.size());
    return 0;
}
