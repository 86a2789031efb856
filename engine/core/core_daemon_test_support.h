// Test support of the daemon's modules: a recording protocol attached to the
// engine's communication manager for the COMMAND, STATUS, PROPERTY and
// NOTIFICATION types, so tests see what the engine sends. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/comm/comm_messages.h"
#include "engine/comm/comm_mgr.h"

struct VlRecordedMessage {
    uint16_t id;
    uint32_t code;     // COMMAND: the code; NOTIFICATION: the value
    uint32_t value;    // COMMAND: the value
    std::string text;  // STATUS: the text; PROPERTY: path "=" value text
};

class VlRecordingProtocol {
public:
    static std::mutex& Lock()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<VlRecordedMessage>& Messages()
    {
        static std::vector<VlRecordedMessage> v;
        return v;
    }
    static void Clear()
    {
        std::lock_guard<std::mutex> g(Lock());
        Messages().clear();
    }
    static std::vector<VlRecordedMessage> Snapshot()
    {
        std::lock_guard<std::mutex> g(Lock());
        return Messages();
    }
    static int32_t Send(VlCommObject* /*pProtocol*/, VlCommMessageBundle* pBundle)
    {
        std::lock_guard<std::mutex> g(Lock());
        for (uint32_t i = 0; i < pBundle->count; ++i) {
            const VlCommMessage& m = pBundle->messages[i];
            VlRecordedMessage r{m.id, 0, 0, ""};
            if (m.id == VL_MSG_COMMAND && m.payload != nullptr) {
                const auto* c = static_cast<const VlCommandMessage*>(m.payload);
                r.code = c->code;
                r.value = c->value;
            } else if (m.id == VL_MSG_STATUS && m.payload != nullptr) {
                r.text = static_cast<const char*>(m.payload);
            } else if (m.id == VL_MSG_NOTIFICATION && m.payload != nullptr) {
                r.code = static_cast<uint32_t>(*static_cast<const int32_t*>(m.payload));
            } else if (m.id == VL_MSG_PROPERTY && m.payload != nullptr) {
                const auto* p = static_cast<const VlCommPropertyMsg*>(m.payload);
                r.text = std::string(p->path != nullptr ? p->path : "") + "=";
                if (p->pValue != nullptr && p->pValue->type == VL_VARIANT_TEXT && p->pValue->value.text != nullptr) {
                    r.text += p->pValue->value.text;
                }
            }
            Messages().push_back(r);
        }
        return 0;
    }
    // Creates the protocol "REC" in the manager and routes the types to it.
    static void Attach(VlCommMgr* pMgr)
    {
        static const VlCommClass kClass = [] {
            VlCommClass c{};
            c.objectSize = sizeof(VlCommProtocol);
            c.kind = VL_COMM_KIND_PROTOCOL;
            c.Send = Send;
            c.Destroy = [](VlCommObject**) -> int32_t { return 0; };
            return c;
        }();
        ASSERT_EQ(VlCommCreateObjectFromClass(pMgr, "REC", "REC", &kClass, nullptr), 0);
        for (uint16_t type : {VL_MSG_COMMAND, VL_MSG_STATUS, VL_MSG_PROPERTY, VL_MSG_NOTIFICATION}) {
            ASSERT_EQ(VlCommAttachOutgoingMessage(pMgr, type, "REC", VL_MSG_CLASS_DATA), 0);
        }
        Clear();
    }
};
