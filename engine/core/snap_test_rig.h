// Test support of the snap service, hardware recovery, adoption, engine time
// and drift tests: an engine record with the simulated chip under a fresh
// device root, the hardware object opened, the sample buffer mapped, and a
// recording table in place of the service's status, notification and wake
// slots. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/agps_data.h"
#include "engine/core/engine_messages.h"
#include "engine/core/engine_time.h"
#include "engine/core/hardware_init.h"
#include "engine/core/snap_service.h"
#include "engine/core/subsystem_seams.h"
#include "engine/hardware/hardware.h"
#include "engine/hardware/snap.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/log.h"
#include "engine/runtime/memory.h"
#include "engine/testing/device_root.h"
#include "platform/vlbdrv/vlbdrv.h"

struct FmServiceRecording {
    std::vector<std::string> statuses;
    std::vector<int32_t> notifications;
    int maintenanceWakes = 0;
    int flowManagerWakes = 0;
};

inline FmServiceRecording& FmRecorded()
{
    static FmServiceRecording r;
    return r;
}

inline const FmServiceOutput* FmRecordingOutput()
{
    static const FmServiceOutput table = {
        .sendStatus = [](VlAgpsData*, const char* text) -> int32_t {
            FmRecorded().statuses.emplace_back(text);
            return 0;
        },
        .sendNotification = [](VlAgpsData*, int32_t code) -> int32_t {
            FmRecorded().notifications.push_back(code);
            return 0;
        },
        .wakeMaintenance = [](VlAgpsData*) -> int32_t {
            FmRecorded().maintenanceWakes++;
            return 0;
        },
        .wakeFlowManager = [](VlAgpsData*) -> int32_t {
            FmRecorded().flowManagerWakes++;
            return 0;
        },
    };
    return &table;
}

// A record with no chip (time and drift tables).
class FmRecordTest : public VlDeviceRootTest {
protected:
    void SetUp() override
    {
        VlDeviceRootTest::SetUp();
        FmRecorded() = FmServiceRecording{};
        gFmServiceOutput = FmRecordingOutput();
        data_ = std::make_unique<VlAgpsData>();
        tracking_ = std::make_unique<uint8_t[]>(VlTrackingSizeOf());
        data_->tracking = reinterpret_cast<VlTracking*>(tracking_.get());
        data_->altitudeConstraint = static_cast<int16_t>(0x8000);
        data_->altitudeHint = 50.0;
        data_->configured.rtcPpm = 20;
        data_->configured.rtcResolution = 8;
        data_->initialTimeSave = 1;
    }
    void TearDown() override
    {
        FmEngineTimeDestroy(data_.get());
        // FmStop frees the prediction context the tracking build made.
        if (data_->predictedSatInfo != nullptr) VlMemoryFreeEx(&data_->predictedSatInfo, __FILE__, __LINE__);
        gFmServiceOutput = &kFmServiceOutputDefault;
        VlTimeResetState();
        VlDeviceRootTest::TearDown();
    }
    VlAgpsData* Data() { return data_.get(); }

    std::unique_ptr<VlAgpsData> data_;
    std::unique_ptr<uint8_t[]> tracking_;
};

// The record over the simulated chip, brought up as the engine does.
class FmChipTest : public FmRecordTest {
protected:
    static constexpr uint32_t kBufferBytes = 4u << 20;

    void SetUp() override
    {
        FmRecordTest::SetUp();
        std::string error;
        ASSERT_TRUE(VlbdrvInstall(DeviceRoot().Path("/dev/vlbdrv"), VlbdrvOptions{}, &error)) << error;
        ASSERT_EQ(VlHardwareCreate(&data_->hardware), 0);
        ASSERT_EQ(VlHardwareCreate2ndPhase(data_->hardware), 0);
        ASSERT_EQ(FmEngineTimeInit(Data()), 0);
        gFmResumeRetrySleepUs = 0;
        ASSERT_EQ(FmHardwareReset(Data()), 0);
        ASSERT_EQ(VlHardwareAllocateBuffer(data_->hardware, kBufferBytes, &buffer_), 0);
        ASSERT_EQ(VlAgpsStoreAddress32(&data_->sampleBufferVirtual, buffer_), 0);
        data_->sampleBufferPhysical = data_->sampleBufferVirtual;
        data_->snapKind = FM_SNAP_KIND_SINGLE;
        FmRecorded() = FmServiceRecording{};
    }
    void TearDown() override
    {
        if (data_->hardware != nullptr) {
            if (buffer_ != nullptr) VlHardwareFreeBuffer(data_->hardware, kBufferBytes, &buffer_);
            VlHardwareDestroy(&data_->hardware);
        }
        VlbdrvRemove();
        gFmResumeRetrySleepUs = 200000;
        FmRecordTest::TearDown();
    }

    // A 20 ms raw capture on the 1 s grid.
    void RawRequest(uint32_t lengthMs = 20)
    {
        FmSnapRequest& r = data_->snapRequest;
        r.snapKind = 0;
        r.snapLength = lengthMs;
        r.blockLength = 0;
        r.gridPeriod = 10;
        r.phaseOffset = 0.0f;
        r.clockDrift = 0.0f;
        r.sampleSize = 2;
        r.geometry.samplesPerMs = 1024;
    }

    int32_t WaitCapture(uint32_t* pAddress, uint32_t block = 0)
    {
        const uint32_t timeout = data_->snapRequest.snapLength + data_->snapStartDelayMs + 300;
        return FmWaitSnapCompletion(Data(), timeout, pAddress, &data_->snapRequest, block);
    }

    void* buffer_ = nullptr;
};
