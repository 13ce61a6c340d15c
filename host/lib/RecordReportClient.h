// RecordReportClient: header-only access to the record report of a wrapper
// library other than the stand-in (TarvikRecordReport.h), for the host
// program.
//
// The client opens the wrapper by path, as TarvikStubClient does: when the
// plug-in has already loaded that file it reaches the same instance,
// otherwise it loads it, and a plug-in that loads the same path later shares
// it. ok() is false for a wrapper that has no report; the host then shows no
// framework records, as before.
//
// Threads: the report's functions are thread-safe; one client may be used
// from several threads once constructed.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TarvikRecordReport.h"
#include "TarvikStubClient.h"

namespace plexor_host {

struct ReportedRecord {
    bool received = false;  // false: the plug-in sent it
    int32_t result = 0;     // sendMessage's result
    tarvik_stub::SentRecord record;
};

class RecordReportClient {
public:
    explicit RecordReportClient(const std::string &path) {
        mHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        if (mHandle == nullptr) mHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (mHandle == nullptr) return;
        mEnable = reinterpret_cast<decltype(mEnable)>(dlsym(mHandle, "tarvikReportEnable"));
        mTake = reinterpret_cast<decltype(mTake)>(dlsym(mHandle, "tarvikReportTake"));
        mDropped = reinterpret_cast<decltype(mDropped)>(dlsym(mHandle, "tarvikReportDropped"));
    }
    ~RecordReportClient() {
        if (ok()) mEnable(0);
        if (mHandle != nullptr) dlclose(mHandle);
    }
    RecordReportClient(const RecordReportClient &) = delete;
    RecordReportClient &operator=(const RecordReportClient &) = delete;

    bool ok() const {
        return mHandle != nullptr && mEnable != nullptr && mTake != nullptr && mDropped != nullptr;
    }
    // Turns the report on, with at most `keep` records waiting.
    void enable(int32_t keep) { mEnable(keep); }
    // Every record reported since the last take, in order.
    std::vector<ReportedRecord> take() {
        std::vector<ReportedRecord> out;
        mTake(
            -1,
            [](void *context, int32_t direction, int32_t result, const TarvikWrapperMsg *msg) {
                auto *list = static_cast<std::vector<ReportedRecord> *>(context);
                ReportedRecord &r = list->emplace_back();
                r.received = direction == TARVIK_REPORT_RECEIVED;
                r.result = result;
                auto text = [](const char *s) { return std::string(s != nullptr ? s : ""); };
                r.record.name = text(msg->name);
                r.record.data = text(msg->data);
                r.record.appID = text(msg->appID);
                r.record.appVersion = text(msg->appVersion);
                r.record.noForward = msg->noForward;
            },
            &out);
        return out;
    }
    int64_t dropped() const { return mDropped(); }

private:
    void *mHandle = nullptr;
    void (*mEnable)(int32_t) = nullptr;
    int32_t (*mTake)(int32_t, void (*)(void *, int32_t, int32_t, const TarvikWrapperMsg *),
                     void *) = nullptr;
    int64_t (*mDropped)(void) = nullptr;
};

}  // namespace plexor_host
