// TarvikStubClient: header-only C++ access to the control functions of the
// stand-in wrapper library, for tests and the host program.
//
// The client opens the stand-in by path. When the plug-in has already loaded
// that file, the client reaches the very same instance (RTLD_NOLOAD first);
// otherwise it loads it, and a plug-in that loads the same path later shares
// it. The client holds its own reference, so the stand-in and everything it
// recorded outlive the plug-in's unload while the client lives.
//
// Threads: the control functions are thread-safe; one client object may be
// used from several threads once constructed.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TarvikStubControl.h"

namespace tarvik_stub {

// Deep copy of one record the plug-in passed to sendMessage. A text the
// plug-in passed as a null pointer reads as "" with `hadNullText` set.
struct SentRecord {
    std::string name;
    std::string data;
    std::string appID;
    std::string appVersion;
    uint8_t noForward = 0;
    bool hadNullText = false;
};

// One launchApp call as the plug-in made it.
struct LaunchRecord {
    std::string specifier;
    bool focus = false;
    std::string cmdLine;
};

// The answers for one application, in C++ form (see TarvikStubApp).
struct App {
    std::string path;
    bool installed = false;
    bool running = false;
    bool launchResult = false;
    int32_t processId = -1;
    bool hasPathLength = false;  // getAppPathLen answers pathLength instead of path.size()
    int32_t pathLength = 0;
};

class TarvikStubClient {
public:
    explicit TarvikStubClient(const std::string &path) {
        mHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        if (mHandle == nullptr) mHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (mHandle == nullptr) {
            const char *error = dlerror();
            mError = error != nullptr ? error : "cannot load " + path;
            return;
        }
        resolve(mFns.reset, "tarvikStubReset");
        resolve(mFns.setInitializeResult, "tarvikStubSetInitializeResult");
        resolve(mFns.setSendResult, "tarvikStubSetSendResult");
        resolve(mFns.setCountSendsOnly, "tarvikStubSetCountSendsOnly");
        resolve(mFns.setApp, "tarvikStubSetApp");
        resolve(mFns.callCount, "tarvikStubCallCount");
        resolve(mFns.initialized, "tarvikStubInitialized");
        resolve(mFns.appId, "tarvikStubAppId");
        resolve(mFns.configuration, "tarvikStubConfiguration");
        resolve(mFns.logFunction, "tarvikStubLogFunction");
        resolve(mFns.sentCount, "tarvikStubSentCount");
        resolve(mFns.sentRecord, "tarvikStubSentRecord");
        resolve(mFns.launchCount, "tarvikStubLaunchCount");
        resolve(mFns.launchRecord, "tarvikStubLaunchRecord");
        resolve(mFns.takeSent, "tarvikStubTakeSent");
        resolve(mFns.takeLaunches, "tarvikStubTakeLaunches");
        resolve(mFns.deliver, "tarvikStubDeliver");
        resolve(mFns.deliverAsync, "tarvikStubDeliverAsync");
        resolve(mFns.waitDelivered, "tarvikStubWaitDelivered");
        resolve(mFns.deliveredCount, "tarvikStubDeliveredCount");
    }
    ~TarvikStubClient() {
        if (mHandle != nullptr) dlclose(mHandle);
    }
    TarvikStubClient(const TarvikStubClient &) = delete;
    TarvikStubClient &operator=(const TarvikStubClient &) = delete;

    // False when the file did not load or lacks a control function; error() says which.
    bool ok() const { return mHandle != nullptr && mError.empty(); }
    const std::string &error() const { return mError; }

    void reset() { mFns.reset(); }
    void setInitializeResult(int32_t result) { mFns.setInitializeResult(result); }
    void setSendResult(int32_t result) { mFns.setSendResult(result); }
    // Later sends are only counted, and keep nothing (see TarvikStubControl.h).
    void setCountSendsOnly(bool countOnly) { mFns.setCountSendsOnly(countOnly); }
    void setApp(const std::string &specifier, const App &app) {
        TarvikStubApp c{};
        c.path = app.path.c_str();
        c.installed = app.installed;
        c.running = app.running;
        c.launchResult = app.launchResult;
        c.hasPathLength = app.hasPathLength;
        c.pathLength = app.pathLength;
        c.processId = app.processId;
        mFns.setApp(specifier.c_str(), &c);
    }
    void removeApp(const std::string &specifier) { mFns.setApp(specifier.c_str(), nullptr); }

    int32_t callCount(const std::string &function) const {
        return mFns.callCount(function.c_str());
    }
    bool initialized() const { return mFns.initialized(); }
    // The application id of the last initializeTarvik; "" before any.
    std::string appId() const {
        std::string out;
        mFns.appId([](void *ctx, const char *id) { *static_cast<std::string *>(ctx) = id; }, &out);
        return out;
    }
    // What configureTarvik said before the last initializeTarvik; false when
    // it was not called then (a wrapper without it, or no start yet).
    bool configuration(bool &serviceInstance, std::string &appVersion) const {
        struct Seen {
            int32_t service = 0;
            std::string version;
        } seen;
        if (!mFns.configuration(
                [](void *ctx, int32_t service, const char *version) {
                    auto *out = static_cast<Seen *>(ctx);
                    out->service = service;
                    out->version = version;
                },
                &seen))
            return false;
        serviceInstance = seen.service != 0;
        appVersion = seen.version;
        return true;
    }
    TarvikLogFn logFunction() const { return mFns.logFunction(); }

    // Every record sent since the last reset, taken ones included.
    int32_t sentCount() const { return mFns.sentCount(); }
    int32_t launchCount() const { return mFns.launchCount(); }
    // Every record sent since the last reset, for a caller that never takes
    // (after a take, records taken are gone and this lists none).
    std::vector<SentRecord> sent() const {
        std::vector<SentRecord> out;
        for (int32_t i = 0;; ++i) {
            SentRecord record;
            if (!mFns.sentRecord(i, &copySent, &record)) break;
            out.push_back(std::move(record));
        }
        return out;
    }
    std::vector<LaunchRecord> launches() const {
        std::vector<LaunchRecord> out;
        for (int32_t i = 0;; ++i) {
            LaunchRecord record;
            if (!mFns.launchRecord(i, &copyLaunch, &record)) break;
            out.push_back(std::move(record));
        }
        return out;
    }
    // Hands over the records sent since the last take (at most `max`, -1 for
    // all) and makes the stand-in forget them.
    std::vector<SentRecord> takeSent(int32_t max = -1) {
        std::vector<SentRecord> out;
        mFns.takeSent(
            max,
            [](void *ctx, const TarvikWrapperMsg *msg) {
                auto *list = static_cast<std::vector<SentRecord> *>(ctx);
                list->emplace_back();
                copySent(&list->back(), msg);
            },
            &out);
        return out;
    }
    std::vector<LaunchRecord> takeLaunches(int32_t max = -1) {
        std::vector<LaunchRecord> out;
        mFns.takeLaunches(
            max,
            [](void *ctx, const char *specifier, bool focus, const char *cmdLine) {
                auto *list = static_cast<std::vector<LaunchRecord> *>(ctx);
                list->emplace_back();
                copyLaunch(&list->back(), specifier, focus, cmdLine);
            },
            &out);
        return out;
    }

    // Delivers a record through the captured callback on this thread; 0, or 1
    // when the plug-in has not initialised the stand-in (or closed it).
    int32_t deliver(const std::string &name, const std::string &data, const std::string &appID,
                    const std::string &appVersion, bool noForward = false) {
        TarvikWrapperMsg msg = makeMsg(name, data, appID, appVersion, noForward);
        return mFns.deliver(&msg);
    }
    // The same, from the stand-in's own delivery thread; 0 when queued.
    int32_t deliverAsync(const std::string &name, const std::string &data, const std::string &appID,
                         const std::string &appVersion, bool noForward = false) {
        TarvikWrapperMsg msg = makeMsg(name, data, appID, appVersion, noForward);
        return mFns.deliverAsync(&msg);
    }
    bool waitDelivered(int32_t timeoutMs) { return mFns.waitDelivered(timeoutMs); }
    int32_t deliveredCount() const { return mFns.deliveredCount(); }

private:
    struct Functions {
        void (*reset)(void) = nullptr;
        void (*setInitializeResult)(int32_t) = nullptr;
        void (*setSendResult)(int32_t) = nullptr;
        void (*setCountSendsOnly)(bool) = nullptr;
        void (*setApp)(const char *, const TarvikStubApp *) = nullptr;
        int32_t (*callCount)(const char *) = nullptr;
        bool (*initialized)(void) = nullptr;
        bool (*appId)(void (*)(void *, const char *), void *) = nullptr;
        bool (*configuration)(void (*)(void *, int32_t, const char *), void *) = nullptr;
        TarvikLogFn (*logFunction)(void) = nullptr;
        int32_t (*sentCount)(void) = nullptr;
        bool (*sentRecord)(int32_t, void (*)(void *, const TarvikWrapperMsg *), void *) = nullptr;
        int32_t (*launchCount)(void) = nullptr;
        bool (*launchRecord)(int32_t, void (*)(void *, const char *, bool, const char *),
                             void *) = nullptr;
        int32_t (*takeSent)(int32_t, void (*)(void *, const TarvikWrapperMsg *), void *) = nullptr;
        int32_t (*takeLaunches)(int32_t, void (*)(void *, const char *, bool, const char *),
                                void *) = nullptr;
        int32_t (*deliver)(const TarvikWrapperMsg *) = nullptr;
        int32_t (*deliverAsync)(const TarvikWrapperMsg *) = nullptr;
        bool (*waitDelivered)(int32_t) = nullptr;
        int32_t (*deliveredCount)(void) = nullptr;
    };

    template <typename Fn>
    void resolve(Fn &slot, const char *name) {
        slot = reinterpret_cast<Fn>(dlsym(mHandle, name));
        if (slot == nullptr && mError.empty()) mError = std::string("missing ") + name;
    }

    static TarvikWrapperMsg makeMsg(const std::string &name, const std::string &data,
                                    const std::string &appID, const std::string &appVersion,
                                    bool noForward) {
        TarvikWrapperMsg msg{};
        msg.name = name.c_str();
        msg.data = data.c_str();
        msg.appID = appID.c_str();
        msg.appVersion = appVersion.c_str();
        msg.noForward = noForward ? 1 : 0;
        return msg;
    }

    static void copySent(void *context, const TarvikWrapperMsg *msg) {
        auto *out = static_cast<SentRecord *>(context);
        auto text = [out](const char *s) {
            if (s == nullptr) out->hadNullText = true;
            return std::string(s != nullptr ? s : "");
        };
        out->name = text(msg->name);
        out->data = text(msg->data);
        out->appID = text(msg->appID);
        out->appVersion = text(msg->appVersion);
        out->noForward = msg->noForward;
    }

    static void copyLaunch(void *context, const char *specifier, bool focus, const char *cmdLine) {
        auto *out = static_cast<LaunchRecord *>(context);
        out->specifier = specifier;
        out->focus = focus;
        out->cmdLine = cmdLine;
    }

    void *mHandle = nullptr;
    std::string mError;
    Functions mFns;
};

}  // namespace tarvik_stub
