/*
 * Drives the three sink classes through a real manager. The fixture creates one object of each
 * class, and the tests find them by name and call Write straight from the class table, so no
 * protocol has to be attached. What the callback receives collects in gDelivered, which the tests
 * share and SetUp empties together with the context registry.
 */
#include "engine/comm/interfaces/sink_interfaces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/runtime/context.h"
#include "engine/runtime/status.h"

namespace {

std::vector<std::string> gDelivered;
void Deliver(const char* bytes, uint32_t length)
{
    // Copies the bytes, because they are valid only during the call.
    gDelivered.emplace_back(bytes, length);
}

class SinkInterfacesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gDelivered.clear();
        VlContextClear();
        ASSERT_EQ(VlCommCreate(&mgr_, nullptr), VL_OK);
        ASSERT_EQ(VlCommCreateObject(mgr_, "OUTPUT", "CALLBACK", nullptr), VL_OK);
        ASSERT_EQ(VlCommCreateObject(mgr_, "L", "LOG", nullptr), VL_OK);
        ASSERT_EQ(VlCommCreateObject(mgr_, "D", "DUMMY", nullptr), VL_OK);
    }
    void TearDown() override
    {
        VlCommDestroy(&mgr_);
        VlContextClear();
    }
    int32_t Write(const VlCommClass& c, const char* name, const char* text)
    {
        // A null text goes through with length 0, since strlen must not see it.
        return c.Write(VlCommFindObject(mgr_, name), text, text != nullptr ? strlen(text) : 0);
    }
    VlCommMgr* mgr_ = nullptr;
};

TEST_F(SinkInterfacesTest, CallbackCallsOnlyARegisteredCallback)
{
    // Unregistered: every write reports it and tries again next time.
    EXPECT_EQ(Write(VlCommInterfaceCallbackObject, "OUTPUT", "$A*00"), VL_ERR_NOT_FOUND);
    // The daemon registers its output path under "OUTPUT": a text, never a function to call.
    static char outputPath[] = "/data/vl/";
    ASSERT_EQ(VlContextRegister("OUTPUT", outputPath), VL_OK);
    EXPECT_EQ(Write(VlCommInterfaceCallbackObject, "OUTPUT", "$B*00"), VL_ERR_NOT_FOUND);
    EXPECT_TRUE(gDelivered.empty());

    // Static because the record must outlive the interface, which TearDown destroys only after the
    // test body's locals are gone.
    static VlCommCallbackRegistration registration;
    ASSERT_EQ(VlCommCallbackRegister("OUTPUT", &registration, Deliver), VL_OK);
    EXPECT_EQ(Write(VlCommInterfaceCallbackObject, "OUTPUT", "$C*00"), VL_OK);
    EXPECT_EQ(Write(VlCommInterfaceCallbackObject, "OUTPUT", "$D*00"), VL_OK);
    // The two refused writes were not queued: only $C and $D arrive, in order.
    EXPECT_EQ(gDelivered, (std::vector<std::string>{"$C*00", "$D*00"}));
    EXPECT_EQ(VlCommCallbackRegister("OUTPUT", nullptr, Deliver), VL_ERR_ARGUMENT);
}

TEST_F(SinkInterfacesTest, LogChecksAndDiscardsAndDummyDoesNothing)
{
    // Null and empty text are told apart by their error codes.
    EXPECT_EQ(Write(VlCommInterfaceLogObject, "L", nullptr), VL_ERR_NULL_HANDLE);
    EXPECT_EQ(Write(VlCommInterfaceLogObject, "L", ""), VL_ERR_FAILED);
    EXPECT_EQ(Write(VlCommInterfaceLogObject, "L", "$GPGGA*00"), VL_OK);
    VlVariant text{};
    text.type = VL_VARIANT_TEXT;
    text.value.text = "VLLOG_DEBUG2";
    ASSERT_EQ(VlCommSetParam(mgr_, "L", "LEVEL", &text), VL_OK);
    // LEVEL has no getter, so the field is read directly; the cast relies on base being the first
    // member.
    auto* log = reinterpret_cast<VlCommLogInterface*>(VlCommFindObject(mgr_, "L"));
    EXPECT_EQ(log->level, 6);
    text.value.text = "10";
    // The call still reports VL_OK, so only the unchanged 6 shows that the value was dropped.
    ASSERT_EQ(VlCommSetParam(mgr_, "L", "LEVEL", &text), VL_OK);  // out of range: dropped
    EXPECT_EQ(log->level, 6);
    EXPECT_STREQ(log->functionName, "COMM");
    VlVariant read{};
    EXPECT_EQ(VlCommGetParam(mgr_, "L", "LEVEL", &read), VL_ERR_PROP_NO_GETTER);

    EXPECT_EQ(Write(VlCommInterfaceDummyObject, "D", "$X*00"), VL_OK);
    ASSERT_EQ(VlCommStart(mgr_), VL_OK);  // no protocol: nothing started, nothing fails
}

}  // namespace
