// Test support: a line reporter that keeps every line the engine's logger
// hands it, so tests can check what was logged. It takes a free reporter
// slot of the logger, switches it on and restores the slot at the end. Test
// code only; the logger's level and filter stay the test's business.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "engine/runtime/log.h"

class VlTestLogCapture {
public:
    VlTestLogCapture();
    ~VlTestLogCapture();
    VlTestLogCapture(const VlTestLogCapture&) = delete;
    VlTestLogCapture& operator=(const VlTestLogCapture&) = delete;

    bool Installed() const { return slot_ >= 0; }
    std::vector<std::string> Lines() const;
    void Clear();
    // Log flags passed with the last line.
    uint32_t LastFlags() const;

private:
    struct Reporter {
        VlLogReporter base;  // first: the logger sees a VlLogReporter
        VlTestLogCapture* owner;
    };
    static int32_t Print(VlLogReporter* pReporter, const char* line, uint32_t logFlags);
    static int32_t Stop(VlLogReporter* pReporter);
    static int32_t Flush(VlLogReporter* pReporter);

    Reporter reporter_{};
    int slot_ = -1;
    uint8_t savedLoggingOn_ = 0;
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
    uint32_t lastFlags_ = 0;
};
