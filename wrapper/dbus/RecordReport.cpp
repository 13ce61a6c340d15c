// The record report of the D-Bus wrapper (see RecordReport.h and
// TarvikRecordReport.h).
#include "RecordReport.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include "TarvikRecordReport.h"

#define TARVIK_EXPORT __attribute__((visibility("default")))

namespace tarvik_dbus {

namespace {

struct Record {
    int32_t direction = 0;
    int32_t result = 0;
    std::string name, data, appID, appVersion;
    uint8_t noForward = 0;
};

std::string textOf(const char *text) {
    return text != nullptr ? std::string(text) : std::string();
}

// The waiting records and their bound; gOn mirrors gKeep > 0 for the
// lock-free test of every record.
std::atomic<bool> gOn{false};
std::mutex gMutex;
std::deque<Record> gRecords;
size_t gKeep = 0;
int64_t gDropped = 0;

}  // namespace

void reportRecord(int32_t direction, const TarvikWrapperMsg &msg, int32_t result) {
    if (!gOn.load(std::memory_order_relaxed)) return;
    Record record;
    record.direction = direction;
    record.result = result;
    record.name = textOf(msg.name);
    record.data = textOf(msg.data);
    record.appID = textOf(msg.appID);
    record.appVersion = textOf(msg.appVersion);
    record.noForward = msg.noForward;
    std::lock_guard<std::mutex> lock(gMutex);
    if (gKeep == 0) return;
    if (gRecords.size() >= gKeep) {
        gRecords.pop_front();
        ++gDropped;
    }
    gRecords.push_back(std::move(record));
}

}  // namespace tarvik_dbus

using tarvik_dbus::gDropped;
using tarvik_dbus::gKeep;
using tarvik_dbus::gMutex;
using tarvik_dbus::gOn;
using tarvik_dbus::gRecords;

extern "C" {

TARVIK_EXPORT void tarvikReportEnable(int32_t keep) {
    try {
        std::lock_guard<std::mutex> lock(gMutex);
        gKeep = keep > 0 ? static_cast<size_t>(keep) : 0;
        if (gKeep == 0) gRecords.clear();
        while (gRecords.size() > gKeep)
            gRecords.pop_front();
        gDropped = 0;
        gOn.store(gKeep > 0, std::memory_order_relaxed);
    } catch (...) {
    }
}

TARVIK_EXPORT int32_t tarvikReportTake(int32_t max,
                                       void (*visit)(void *context, int32_t direction,
                                                     int32_t result, const TarvikWrapperMsg *msg),
                                       void *context) {
    try {
        std::deque<tarvik_dbus::Record> taken;
        {
            std::lock_guard<std::mutex> lock(gMutex);
            const size_t count =
                max < 0 ? gRecords.size() : std::min(gRecords.size(), static_cast<size_t>(max));
            for (size_t i = 0; i < count; ++i) {
                taken.push_back(std::move(gRecords.front()));
                gRecords.pop_front();
            }
        }
        int32_t visited = 0;
        for (const tarvik_dbus::Record &record : taken) {
            TarvikWrapperMsg msg{};
            msg.name = record.name.c_str();
            msg.data = record.data.c_str();
            msg.appID = record.appID.c_str();
            msg.appVersion = record.appVersion.c_str();
            msg.noForward = record.noForward;
            if (visit != nullptr) visit(context, record.direction, record.result, &msg);
            ++visited;
        }
        return visited;
    } catch (...) {
        return 0;
    }
}

TARVIK_EXPORT int64_t tarvikReportDropped(void) {
    std::lock_guard<std::mutex> lock(gMutex);
    return gDropped;
}

}  // extern "C"
