// Test support of the engine core: an engine block (record, tracking context,
// aiding manager) brought up by VlAgpsInit under a fresh device root, with
// the hardware object created but not opened (there is no chip here), and
// text forms of property values for comparisons. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine/core/agps_data.h"
#include "engine/core/agps_init.h"
#include "engine/core/property_tree.h"
#include "engine/core/subsystem_seams.h"
#include "engine/runtime/log.h"
#include "engine/runtime/memory.h"
#include "engine/testing/device_root.h"

// The engine's seams with the chip left closed: the hardware object's
// fields are set and read, no driver request is made.
inline int32_t VlCoreTestHardwareOpen(VlHardware* pHw)
{
    return pHw == nullptr ? -1 : 0;
}
inline const VlCoreSeams* VlCoreTestSeams()
{
    static const VlCoreSeams seams = [] {
        VlCoreSeams s = kVlCoreSeamsDefault;
        s.hardwareCreate2ndPhase = VlCoreTestHardwareOpen;
        // No channel is routed here: a TIME request would reach no protocol.
        s.requestTime = [](VlAgpsData* p) -> int32_t { return p == nullptr ? -1 : 0; };
        return s;
    }();
    return &seams;
}

class VlCoreEngineTest : public VlDeviceRootTest {
protected:
    void SetUp() override
    {
        VlDeviceRootTest::SetUp();
        gVlCoreSeams = VlCoreTestSeams();
        VlLogFlagsGet(&savedLogFlags_);
        VlLogModuleFilterGet(&savedLogFilter_);
        VlLogLevelGet(&savedLogLevel_);
        ASSERT_EQ(VlMemoryAllocateEx(&data_, VlAgpsEngineBlockSize(), "FM", "agpsData", __FILE__, __LINE__), 0);
        initResult_ = VlAgpsInit(data_);
    }
    void TearDown() override
    {
        if (data_ != nullptr) {
            VlAgpsInitUndo(data_);
            VlMemoryFreeEx(&data_, __FILE__, __LINE__);
        }
        VlLogFlagsSet(savedLogFlags_);
        VlLogModuleFilterSet(savedLogFilter_);
        VlLogLevelSet(savedLogLevel_);
        VlTimeResetState();
        gVlCoreSeams = &kVlCoreSeamsDefault;
        VlDeviceRootTest::TearDown();
    }

    // Object a path acts on: the hardware object under HARDWARE.
    void* ContextFor(const std::string& path) const
    {
        return path.rfind("HARDWARE/", 0) == 0 ? static_cast<void*>(data_->hardware) : static_cast<void*>(data_);
    }
    // Sets a property from a text as a configuration file does.
    int32_t SetText(const std::string& path, const char* text) const
    {
        VlVariant v{};
        v.type = VL_VARIANT_TEXT;
        v.value.text = text;
        return VlPropertySet(gVorlane, path.c_str(), &v, ContextFor(path));
    }
    int32_t Get(const std::string& path, VlVariant* v) const
    {
        *v = VlVariant{};
        v->type = 0xFFFF;  // marks an accessor that filled nothing
        return VlPropertyGet(gVorlane, path.c_str(), v, ContextFor(path));
    }
    // The value's text, or "<rc>" when the read failed, "<none>" when nothing was filled.
    std::string GetText(const std::string& path) const
    {
        VlVariant v{};
        const int32_t rc = Get(path, &v);
        if (rc < 0) return "<" + std::to_string(rc) + ">";
        return Format(v);
    }
    static std::string Format(const VlVariant& v)
    {
        char b[128];
        switch (v.type) {
            case VL_VARIANT_TEXT:
                return v.value.text == nullptr ? "" : v.value.text;
            case VL_VARIANT_U32:
                std::snprintf(b, sizeof b, "%u", v.value.u32);
                break;
            case VL_VARIANT_U16:
                std::snprintf(b, sizeof b, "%u", v.value.u16);
                break;
            case VL_VARIANT_U8:
                std::snprintf(b, sizeof b, "%u", v.value.u8);
                break;
            case VL_VARIANT_S32:
                std::snprintf(b, sizeof b, "%d", v.value.s32);
                break;
            case VL_VARIANT_S16:
                std::snprintf(b, sizeof b, "%d", v.value.s16);
                break;
            case VL_VARIANT_S8:
                std::snprintf(b, sizeof b, "%d", v.value.s8);
                break;
            case VL_VARIANT_FLOAT:
                std::snprintf(b, sizeof b, "%.6g", static_cast<double>(v.value.f32));
                break;
            case VL_VARIANT_DOUBLE:
                std::snprintf(b, sizeof b, "%.6g", v.value.f64);
                break;
            case VL_VARIANT_BOOL:
                return v.value.boolean != 0 ? "TRUE" : "FALSE";
            case VL_VARIANT_GPS_TIME:
                std::snprintf(b, sizeof b, "%u:%u.%09u", v.value.time.week, v.value.time.seconds,
                              v.value.time.nanoseconds);
                break;
            case 0xFFFF:
                return "<none>";
            default:
                return "<type " + std::to_string(v.type) + ">";
        }
        return b;
    }

    VlAgpsData* data_ = nullptr;
    int32_t initResult_ = 0;

private:
    uint32_t savedLogFlags_ = 0;
    uint32_t savedLogFilter_ = 0;
    uint8_t savedLogLevel_ = 0;
};
