// The process's registry of log targets and the fan-out of records to them.
//
// Targets are kept by identifier in registration order and are not owned.
// A record is passed unformatted to every target of its identifier, each
// target getting its own copy of the argument list; targets filter by level.
//
// What the records are routed by is a Registry: a state of the registry that
// never changes once published. A registration change builds the next one
// from the working copy and publishes it; the previous states stay allocated
// for the life of the instance, since a thread may still be routing a record
// through one (a few hundred bytes per change; the plug-in registers its
// targets once). A TargetCache remembers where its identifier's targets were
// found, so a logger's records find them with two pointer reads while the
// registry is unchanged.
//
// Threads: registerTarget and unregisterTarget may run on any thread, also
// while other threads log; they are serialised by a mutex that log never
// takes. A record being routed when its target is unregistered may still
// reach that target, so a target must stay alive as long as a thread may log
// to its identifier. log may run on several threads at once.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/LogRecord.h"
#include "logging/LoggingGlobals.h"

namespace tamber {

class LogTargetBase;

class LoggingCore {
    struct TargetList;

public:
    // Where one identifier's targets were last found; empty at first. Owned
    // by whoever logs to one identifier repeatedly (a Logger), used by any
    // number of threads at once, and cleared when that identifier changes.
    // A copy starts empty.
    class TargetCache {
    public:
        TargetCache() = default;
        TargetCache(const TargetCache &) {}
        TargetCache &operator=(const TargetCache &) {
            clear();
            return *this;
        }
        void clear() { mList.store(nullptr, std::memory_order_relaxed); }

    private:
        friend class LoggingCore;
        mutable std::atomic<const TargetList *> mList{nullptr};
    };

    // The single instance, created on first call; it never frees the targets.
    static LoggingCore *getInstance();

    LoggingCore(const LoggingCore &) = delete;
    LoggingCore &operator=(const LoggingCore &) = delete;

    // False for a null target or one whose onRegisterTarget refuses. A target
    // already listed under its identifier stays listed once.
    bool registerTarget(LogTargetBase *target);
    // True when the identifier is unknown; false when the target is missing
    // from its identifier's list; else the target's onUnregisterTarget result
    // once its reference count reaches 0, true before that.
    bool unregisterTarget(LogTargetBase *target);

    // Passes `record` to each target registered under `identifier`, in
    // registration order, each with its own copy of the argument list (when
    // the record has one). A null identifier drops the record.
    void log(const char *identifier, const LogRecord &record);
    // The same, finding the targets through `cache`, which must belong to
    // `identifier`.
    void log(const char *identifier, const LogRecord &record, const TargetCache &cache);
    // The same record as loose values.
    void log(const char *identifier, Log_Level level, const char *sessionId, const char *domain,
             const char *subDomain, const char *component, const char *detail, const char *source,
             const char *format, va_list args, uint64_t timestamp);
    // The same without an argument list: the format is the message verbatim.
    void log(const char *identifier, Log_Level level, const char *sessionId, const char *domain,
             const char *subDomain, const char *component, const char *detail, const char *source,
             const char *format, uint64_t timestamp);

    // Five decimal digits, the first never 0.
    std::string generateSessionId();

private:
    using Lists = std::map<std::string, std::vector<LogTargetBase *>, std::less<>>;
    struct Registry;
    // One identifier's targets in one Registry.
    struct TargetList {
        const Registry *registry;
        std::vector<LogTargetBase *> targets;
    };
    // One published state: every identifier's list, and the empty list of
    // the identifiers it does not hold.
    struct Registry {
        std::map<std::string, TargetList, std::less<>> lists;
        TargetList none;
    };

    LoggingCore();
    ~LoggingCore();

    // The list of `identifier` in the current state; its `none` for an
    // unknown identifier.
    const TargetList &listOf(const Registry &registry, const char *identifier) const;
    // Passes `record` to `targets` as log describes.
    static void fanOut(const std::vector<LogTargetBase *> &targets, const LogRecord &record);
    // Publishes the working copy as the current state; with mChanges held.
    void publish();

    // Serialises the changes; guards mWorking and mStates.
    std::mutex mChanges;
    Lists mWorking;
    std::vector<std::unique_ptr<Registry>> mStates;
    std::atomic<const Registry *> mCurrent{nullptr};
};

}  // namespace tamber
