/*
 * Plugs an in-memory reporter into the logger's table for the lifetime of the object. The
 * constructor claims the first empty slot and the destructor gives it back. In between, the static
 * callbacks reach the object through the owner pointer stored beside the reporter, and Print
 * appends under the mutex that the reading methods also take.
 */
#include "engine/testing/log_capture.h"

#include <cstring>

VlTestLogCapture::VlTestLogCapture()
{
    reporter_.base.print = &VlTestLogCapture::Print;
    reporter_.base.stop = &VlTestLogCapture::Stop;
    reporter_.base.flush = &VlTestLogCapture::Flush;
    // Copying one byte less than the array keeps the final zero that reporter_{} put there.
    std::strncpy(reporter_.base.name, "TEST", sizeof(reporter_.base.name) - 1);
    reporter_.base.flags = VLLOG_REPORTER_ENABLED;
    reporter_.owner = this;
    VlLogControl* log = VlLogControlPtr();
    for (int i = 0; i < static_cast<int>(VLLOG_REPORTERS); i++) {
        if (log->reporters[i] == nullptr) {
            log->reporters[i] = &reporter_.base;
            slot_ = i;
            break;
        }
    }
    // Saved even when no slot was free, because the destructor writes it back unconditionally.
    savedLoggingOn_ = log->loggingOn;
    if (slot_ >= 0) log->loggingOn = 1;
}

VlTestLogCapture::~VlTestLogCapture()
{
    VlLogControl* log = VlLogControlPtr();
    // After Stop slot_ is -1; the pointer check spares a slot that now holds another reporter.
    if (slot_ >= 0 && log->reporters[slot_] == &reporter_.base) log->reporters[slot_] = nullptr;
    log->loggingOn = savedLoggingOn_;
}

std::vector<std::string> VlTestLogCapture::Lines() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
}

void VlTestLogCapture::Clear()
{
    std::lock_guard<std::mutex> guard(lock_);
    lines_.clear();
}

uint32_t VlTestLogCapture::LastFlags() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return lastFlags_;
}

int32_t VlTestLogCapture::Print(VlLogReporter* pReporter, const char* line, uint32_t logFlags)
{
    auto* self = reinterpret_cast<Reporter*>(pReporter)->owner;
    std::lock_guard<std::mutex> guard(self->lock_);
    self->lines_.emplace_back(line);
    self->lastFlags_ = logFlags;
    return 0;
}

int32_t VlTestLogCapture::Stop(VlLogReporter* pReporter)
{
    // Owned by the test, not by the logger: a VlLogStop only forgets it.
    auto* self = reinterpret_cast<Reporter*>(pReporter)->owner;
    self->slot_ = -1;
    return 0;
}

int32_t VlTestLogCapture::Flush(VlLogReporter*)
{
    return 0;
}
