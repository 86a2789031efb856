#include "engine/core/service_threads.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/aiding/adm.h"
#include "engine/comm/comm_messages.h"
#include "engine/core/core_daemon_test_support.h"
#include "engine/core/core_test_fixture.h"

namespace {

struct SleepRow {
    uint32_t updateIn;
    uint32_t refreshIn;
    uint32_t pendingIn;
    uint32_t expected;
};

// All fresh: 3600 s; a pending request expiring in 10 s: still 60 s; a
// refresh-in of 0 means none due.
constexpr SleepRow kSleepRows[] = {
    {3600, 0, 3600, 3600},  {100000, 0, 100000, 3600}, {3600, 0, 10, 60}, {900, 0, 3600, 900},
    {3600, 600, 3600, 600}, {3600, 0, 3600, 3600},     {59, 0, 3600, 60}, {120, 90, 100, 90},
};

TEST(MaintenanceSleep, SmallestDueTimeButBetweenOneMinuteAndOneHour)
{
    for (const SleepRow& r : kSleepRows) {
        EXPECT_EQ(VlMaintenanceSleepSeconds(r.updateIn, r.refreshIn, r.pendingIn), r.expected)
            << r.updateIn << " " << r.refreshIn << " " << r.pendingIn;
    }
}

// ---- The maintenance round ----

class MaintenanceRound : public VlCoreEngineTest {
protected:
    void SetUp() override
    {
        VlCoreEngineTest::SetUp();
        ASSERT_EQ(initResult_, 0);
        VlRecordingProtocol::Attach(data_->commMgr);
        data_->testMode = 0;
        data_->modeCancel = 0;
        data_->networkRequestSuppress = 0;
    }
    // Routes a type's data and both of its requests to the recorder.
    void Route(uint16_t data, uint16_t initial)
    {
        ASSERT_EQ(VlCommAttachOutgoingMessage(data_->commMgr, data, "REC", VL_MSG_CLASS_DATA), 0);
        ASSERT_EQ(VlCommAttachOutgoingMessage(data_->commMgr, data, "REC", VL_MSG_CLASS_REQUEST), 0);
        ASSERT_EQ(VlCommAttachOutgoingMessage(data_->commMgr, initial, "REC", VL_MSG_CLASS_REQUEST), 0);
    }
};

// A file host answers a request from the file the save writes; saved first,
// the host would read back what the engine holds and the request would bring
// nothing. The request goes out first, the save after it.
TEST_F(MaintenanceRound, ADueRequestGoesOutBeforeTheSaveOfItsType)
{
    struct Case {
        const char* name;
        uint32_t type;
        uint16_t data;
        uint16_t initial;
    };
    const Case cases[] = {
        {"almanac", VL_AIDING_TYPE_ALMANAC, VL_MSG_ALMANAC, VL_MSG_INITIAL_ALMANAC},
        {"ionosphere", VL_AIDING_TYPE_IONOSPHERE, VL_MSG_IONOSPHERE, VL_MSG_INITIAL_IONOSPHERE},
        {"ephemeris", VL_AIDING_TYPE_EPHEMERIS, VL_MSG_EPHEMERIS, VL_MSG_INITIAL_EPHEMERIS},
    };
    const AgpsTime now{.week = 2300, .seconds = 100000, .nanoseconds = 0};
    uint32_t due = 0;
    for (const Case& c : cases) {
        Route(c.data, c.initial);
        // Nothing is held after the start: every one of them is due.
        uint32_t required = 0;
        ASSERT_EQ(AdmIsUpdateRequired(data_->adm, c.type, &now, &required, 0xFFFFFFFFu), 0);
        ASSERT_EQ(required, c.type) << c.name;
        ASSERT_EQ(AdmSaveRequest(data_->adm, c.type), 0);
        due |= c.type;
    }
    VlRecordingProtocol::Clear();
    VlMaintenanceRound(data_, &now);
    const std::vector<VlRecordedMessage> sent = VlRecordingProtocol::Snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t request = sent.size();
        size_t save = sent.size();
        for (size_t i = 0; i < sent.size(); ++i) {
            const uint16_t type = VlMsgType(sent[i].id);
            const bool isRequest = VlMsgClass(sent[i].id) == VL_MSG_CLASS_REQUEST;
            if (isRequest && (type == c.data || type == c.initial) && request == sent.size()) request = i;
            if (!isRequest && type == c.data && save == sent.size()) save = i;
        }
        ASSERT_LT(request, sent.size()) << "the request went out";
        ASSERT_LT(save, sent.size()) << "the save was sent";
        EXPECT_LT(request, save);
    }
    uint32_t stillToSave = 0;
    AdmSaveRequired(data_->adm, due, &stillToSave);
    EXPECT_EQ(stillToSave, 0u) << "the save was not put off";
}

}  // namespace
