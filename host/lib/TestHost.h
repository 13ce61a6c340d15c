// TestHost: a stand-alone host for libplexor.so.
//
// Loads the plug-in with dlopen, resolves its C entry points and plays
// the host's side of the boundary: it fills the InitializationStructure with
// its own send and logging callbacks, records a deep copy of every message the
// plug-in sends and of every log call (formatted), answers sends with
// configurable replies and can hand back a ReplyReleaseFn whose calls it
// counts.
//
// One TestHost is the active host of the process at a time (the callbacks of
// the boundary carry no context pointer); constructing a second while one is
// alive throws. The plug-in calls the callbacks from several of its threads at
// once; every recording and every accessor is thread-safe, and callbacks that
// arrive after the TestHost is gone are answered with "no reply" and dropped.
//
// The plug-in is loaded with RTLD_NODELETE: it never releases its fallback
// logging, so that records from any thread stay safe until the process ends,
// and its code and globals must stay mapped after the host lets go of it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plexor/plexor.h"

namespace plexor_host {

// A deep copy of one MessageStruct the plug-in handed to the host's send
// callback. A null text is recorded as "" with its bit set in nullTexts
// (bit 0 targetType ... bit 8 xmlData, bit 9 requestID).
struct SentMessage {
    int32_t recordVersion = 0;
    std::string targetType;
    std::string targetID;
    std::string targetVersion;
    std::string targetInstanceID;
    std::string sourceID;
    std::string sourceVersion;
    std::string sourceInstanceID;
    std::string message;
    std::string xmlData;
    std::string requestID;
    bool isAsync = false;
    bool enableLog = false;
    bool mainThread = false;
    bool isMsgExternal = false;
    // The alignment bytes as the plug-in wrote them (all should be 0).
    uint8_t reserved0 = 0;
    uint8_t reserved1[3] = {0, 0, 0};
    unsigned nullTexts = 0;
    // False when the ReplyReleaseFn slot did not hold null on entry.
    bool releaseSlotWasNull = true;
    std::thread::id thread;

    std::string describe() const;
};

// One call of the host's logging function, its message formatted.
struct LogCall {
    int level = 0;
    std::string module;
    std::string component;
    std::string extra1;
    std::string extra2;
    std::string text;
    std::thread::id thread;

    std::string describe() const;
};

// A message for processMessage, owning its texts. record() points into this
// object and stays valid while it is unchanged.
struct HostMessage {
    int32_t recordVersion = 2;
    std::string targetType = "Applet";
    std::string targetID;
    std::string targetVersion;
    std::string targetInstanceID;
    std::string sourceID = "host";
    std::string sourceVersion = "1.0";
    std::string sourceInstanceID;
    std::string message;
    std::string xmlData;
    std::string requestID;
    bool isAsync = false;
    bool enableLog = true;
    bool mainThread = false;
    bool isMsgExternal = false;

    HostMessage() = default;
    HostMessage(std::string name, std::string payload)
        : message(std::move(name)), xmlData(std::move(payload)) {}

    MessageStruct record() const;
};

// What processMessage answered, copied.
struct ProcessResult {
    bool isNull = false;  // the plug-in returned a null pointer
    std::string text;
    bool outWasNulled = false;  // the reply slot was set to null
};

class TestHost {
public:
    // `libraryPath` empty: $PLEXOR_BIN_DIR/libplexor.so, else ./libplexor.so.
    explicit TestHost(std::string libraryPath = std::string());
    // Finalizes the plug-in when it was initialised and not finalised, stops
    // recording and lets go of the plug-in.
    ~TestHost();
    TestHost(const TestHost &) = delete;
    TestHost &operator=(const TestHost &) = delete;

    static std::string defaultLibraryPath();

    // dlopen and symbol lookup; false with error() set on failure.
    bool load();
    bool isLoaded() const;
    const std::string &error() const;
    const std::string &libraryPath() const;

    // --- configuration (any time, any thread) ---
    // Whether initialize() hands the plug-in the host's logging function
    // (default true) or null, so that the plug-in logs to its own files.
    void setSupplyLogFunction(bool supply);
    // The reply for sends of one message name; replaces an earlier one.
    void setReply(const std::string &messageName, const std::string &reply);
    // The reply for every other name; nullopt answers with a null pointer
    // (default "").
    void setDefaultReply(std::optional<std::string> reply);
    // Whether sends store a ReplyReleaseFn in the slot (default false).
    void setHandBackRelease(bool handBack);
    // Called after each recorded send or log call, on the plug-in's thread,
    // with no lock of the host held.
    void setMessageObserver(std::function<void(const SentMessage &)> observer);
    void setLogObserver(std::function<void(const LogCall &)> observer);

    // What becomes of the plug-in's log calls. Keep (the default): each is
    // formatted, kept for logCalls() and hasLog() and handed to the log
    // observer. Observe: formatted and handed to the observer only. Count:
    // only counted (waitForLogs), so a host nobody reads the records of does
    // not format them. May be changed while the plug-in runs.
    enum class LogCalls { Keep, Observe, Count };
    void setLogCalls(LogCalls handling);

    // --- the plug-in's entry points ---
    // initialize with a structure filled from the configuration.
    int32_t initialize(const std::string &commandLineXml);
    // initialize with exactly these arguments (either may be null).
    int32_t initializeRaw(const char *commandLineXml, InitializationStructure *init);
    // The structure initialize() would pass.
    InitializationStructure makeInitializationStructure() const;
    // processMessage with the record of `msg` and a reply slot. The answer
    // is copied and then released through plexorFreeAnswer, whatever kind
    // it is.
    ProcessResult processMessage(const HostMessage &msg);
    // processMessage with exactly these arguments; the result is returned as
    // it is, for the caller to release with freeAnswer.
    const char *processMessageRaw(MessageStruct *msg, char **out);
    // plexorFreeAnswer of the loaded plug-in.
    void freeAnswer(const char *answer);
    int32_t finalize();

    // --- what the plug-in did ---
    std::vector<SentMessage> sentMessages() const;
    std::vector<LogCall> logCalls() const;
    size_t sentCount() const;
    // Waits until at least `count` sends (log calls) have been recorded, at
    // most `timeout`: true when they have.
    bool waitForSent(size_t count, std::chrono::milliseconds timeout) const;
    bool waitForLogs(size_t count, std::chrono::milliseconds timeout) const;
    // True when a log call's formatted text contains `text`.
    bool hasLog(const std::string &text) const;
    // Calls of the handed-back release function; and those whose pointer was
    // not a reply handed out (or was released twice).
    int releaseCount() const;
    int badReleaseCount() const;
    // Replies handed out with a release function and not yet released.
    size_t outstandingReplies() const;
    void clearRecords();

private:
    using InitializeFn = int32_t (*)(const char *, InitializationStructure *);
    using ProcessMessageFn = const char *(*)(MessageStruct *, char **);
    using FinalizeFn = int32_t (*)(void);
    using FreeAnswerFn = void (*)(const char *);

    static const char *onSend(MessageStruct *msg, ReplyReleaseFn *release);
    static int onLog(int level, const char *module, const char *component, const char *extra1,
                     const char *extra2, const char *format, ...)
        __attribute__((format(printf, 6, 7)));
    static void onRelease(const char *reply);

    const char *handleSend(MessageStruct *msg, ReplyReleaseFn *release);
    void recordLog(LogCall call);
    void countLog();
    void handleRelease(const char *reply);

    std::string mLibraryPath;
    std::string mError;
    void *mHandle = nullptr;
    InitializeFn mInitialize = nullptr;
    ProcessMessageFn mProcessMessage = nullptr;
    FinalizeFn mFinalize = nullptr;
    FreeAnswerFn mFreeAnswer = nullptr;

    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    bool mSupplyLog = true;
    std::map<std::string, std::string> mReplies;
    std::optional<std::string> mDefaultReply = std::string();
    bool mHandBackRelease = false;
    std::function<void(const SentMessage &)> mMessageObserver;
    std::function<void(const LogCall &)> mLogObserver;
    std::vector<SentMessage> mSent;
    std::vector<LogCall> mLogs;
    std::atomic<LogCalls> mLogCalls{LogCalls::Keep};
    // Every log call, kept or not; waitForLogs() callers waiting for it.
    std::atomic<size_t> mLogCount{0};
    mutable std::atomic<int> mLogWaiters{0};
    // Replies handed out with a release function, until released.
    std::map<const char *, std::unique_ptr<char[]>> mOutstanding;
    // Replies handed out without one, one buffer per text; kept until the
    // host is destroyed.
    std::map<std::string, std::unique_ptr<char[]>> mKeptReplies;
    int mReleaseCount = 0;
    int mBadReleaseCount = 0;

    // Whether an instance may exist (initialize was called with both
    // arguments and finalize not since), so the destructor finalizes it.
    bool mInstanceExists = false;
};

}  // namespace plexor_host
