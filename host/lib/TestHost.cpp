// TestHost: loading the plug-in, the host's callbacks and their recording.
//
// The boundary's callbacks are plain C function pointers without a context
// argument, so they find the active TestHost through a process-wide pointer.
// Each callback holds a reference on it for its whole run; the destructor
// clears the pointer and waits until no callback is inside the host any more.
#include "TestHost.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace plexor_host {

namespace {

// Guards gActive and gInFlight together, so a callback cannot pick up the host after the
// destructor has cleared the pointer and still go uncounted. It is separate from a host's own
// mMutex, which guards its records and settings.
std::mutex gActiveMutex;
std::condition_variable gActiveIdle;
TestHost *gActive = nullptr;
int gInFlight = 0;

// A counted reference on the active host for the duration of one callback.
class ActiveHost {
public:
    // Reading the pointer and raising the count happen under one lock. The destructor therefore
    // either sees this callback counted and waits for it, or has already cleared gActive and the
    // callback gets null.
    ActiveHost() {
        std::lock_guard<std::mutex> lock(gActiveMutex);
        mHost = gActive;
        if (mHost != nullptr) ++gInFlight;
    }
    ~ActiveHost() {
        // A null host was never counted, so there is nothing to give back; decrementing here would
        // unbalance gInFlight.
        if (mHost == nullptr) return;
        std::lock_guard<std::mutex> lock(gActiveMutex);
        if (--gInFlight == 0) gActiveIdle.notify_all();
    }
    ActiveHost(const ActiveHost &) = delete;
    ActiveHost &operator=(const ActiveHost &) = delete;
    TestHost *get() const { return mHost; }

private:
    TestHost *mHost = nullptr;
};

// Copies a C string and keeps the difference between null and empty: null gives an empty string
// and sets the given bit in nullTexts. With bits 1 and 7 null, for example, nullTexts becomes 2 +
// 128 = 130.
std::string textOf(const char *text, unsigned bit, unsigned &nullTexts) {
    if (text == nullptr) {
        nullTexts |= 1u << bit;
        return std::string();
    }
    return text;
}

std::string orEmpty(const char *text) {
    return text != nullptr ? text : std::string();
}

// Formats into a stack buffer first and allocates only for long text. vsnprintf returns the length
// without the terminator, so 511 characters still fit in the 512 bytes, while 512 take the second
// pass. A null format or a formatting error gives an empty string.
std::string formatV(const char *format, va_list args) {
    if (format == nullptr) return std::string();
    char small[512];
    va_list copy;
    // The first vsnprintf uses up the list it is given, so it gets a copy and `args` stays usable
    // for the second pass.
    va_copy(copy, args);
    int length = std::vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    if (length < 0) return std::string();
    if (static_cast<size_t>(length) < sizeof(small))
        return std::string(small, static_cast<size_t>(length));
    // One byte more than the text, because vsnprintf also writes a terminator; the resize below
    // drops it again.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(length));
    return text;
}

// Copies the text with its terminator into a heap block of its own. The block's address does not
// change when the unique_ptr is moved into a map, so a pointer handed out earlier stays valid.
std::unique_ptr<char[]> copyText(const std::string &text) {
    auto buffer = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(buffer.get(), text.c_str(), text.size() + 1);
    return buffer;
}

}  // namespace

std::string SentMessage::describe() const {
    std::ostringstream text;
    text << "message=\"" << message << "\" target=" << targetType << ":" << targetID << "/"
         << targetVersion << "/" << targetInstanceID << " source=" << sourceID << "/"
         << sourceVersion << "/" << sourceInstanceID << " async=" << isAsync
         << " enableLog=" << enableLog << " mainThread=" << mainThread
         << " external=" << isMsgExternal << " requestID=\"" << requestID << "\" xmlData=\""
         << xmlData << "\"";
    return text.str();
}

std::string LogCall::describe() const {
    std::ostringstream line;
    line << "[" << level << "] " << module << "/" << component;
    // The extras appear as a pair as soon as one is set: level 30, module m, component c and
    // extra1 x give "[30] m/c (x|): " and then the text.
    if (!extra1.empty() || !extra2.empty()) line << " (" << extra1 << "|" << extra2 << ")";
    line << ": " << text;
    return line.str();
}

// Builds the C record without copying text: its pointers refer to this HostMessage's strings. The
// message must outlive the record and stay unchanged while the record is in use.
MessageStruct HostMessage::record() const {
    MessageStruct msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.recordVersion = recordVersion;
    msg.targetType = targetType.c_str();
    msg.targetID = targetID.c_str();
    msg.targetVersion = targetVersion.c_str();
    msg.targetInstanceID = targetInstanceID.c_str();
    msg.sourceID = sourceID.c_str();
    msg.sourceVersion = sourceVersion.c_str();
    msg.sourceInstanceID = sourceInstanceID.c_str();
    msg.message = message.c_str();
    msg.xmlData = xmlData.c_str();
    msg.isAsync = isAsync ? 1 : 0;
    msg.enableLog = enableLog ? 1 : 0;
    msg.mainThread = mainThread ? 1 : 0;
    msg.requestID = requestID.c_str();
    msg.isMsgExternal = isMsgExternal ? 1 : 0;
    return msg;
}

TestHost::TestHost(std::string libraryPath)
    : mLibraryPath(libraryPath.empty() ? defaultLibraryPath() : std::move(libraryPath)) {
    std::lock_guard<std::mutex> lock(gActiveMutex);
    // Callbacks have no way to tell two hosts apart, so a second one is refused. The throw comes
    // before gActive is changed, and the first host stays active.
    if (gActive != nullptr) throw std::logic_error("another TestHost is active in this process");
    gActive = this;
}

// The order matters: finalize runs while callbacks can still reach this host, then new callbacks
// are cut off and running ones waited for, and only then are the library handle and the members
// released. Destroying the host from inside one of its own callbacks or observers would wait
// forever, since that callback is itself counted.
TestHost::~TestHost() {
    if (mFinalize != nullptr && mInstanceExists) mFinalize();
    {
        std::unique_lock<std::mutex> lock(gActiveMutex);
        // From here on a late callback finds no host: onSend answers null, and onLog and onRelease
        // do nothing.
        gActive = nullptr;
        gActiveIdle.wait(lock, [] { return gInFlight == 0; });
    }
    if (mHandle != nullptr) ::dlclose(mHandle);
}

// Uses PLEXOR_BIN_DIR, or the current folder when it is unset or empty. The result has a slash in
// it either way, so dlopen takes it as a path and does not search the library path.
std::string TestHost::defaultLibraryPath() {
    const char *dir = std::getenv("PLEXOR_BIN_DIR");
    std::string folder = (dir != nullptr && *dir != '\0') ? dir : ".";
    return folder + "/libplexor.so";
}

bool TestHost::load() {
    // Repeated calls are cheap and keep the first handle, which lets the calling methods load on
    // demand.
    if (mHandle != nullptr) return true;
    ::dlerror();
    // RTLD_NODELETE: see the head of TestHost.h.
    void *handle = ::dlopen(mLibraryPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
        const char *reason = ::dlerror();
        mError = "cannot load " + mLibraryPath + ": " + orEmpty(reason);
        return false;
    }
    auto initializeFn = reinterpret_cast<InitializeFn>(::dlsym(handle, "initialize"));
    auto processFn = reinterpret_cast<ProcessMessageFn>(::dlsym(handle, "processMessage"));
    auto finalizeFn = reinterpret_cast<FinalizeFn>(::dlsym(handle, "finalize"));
    auto freeAnswerFn = reinterpret_cast<FreeAnswerFn>(::dlsym(handle, "plexorFreeAnswer"));
    if (initializeFn == nullptr || processFn == nullptr || finalizeFn == nullptr ||
        freeAnswerFn == nullptr) {
        mError = mLibraryPath + " lacks initialize, processMessage, finalize or plexorFreeAnswer";
        ::dlclose(handle);
        return false;
    }
    // The members are set only once all four functions are found. A failed load leaves them null,
    // so a later call tries again.
    mHandle = handle;
    mInitialize = initializeFn;
    mProcessMessage = processFn;
    mFinalize = finalizeFn;
    mFreeAnswer = freeAnswerFn;
    mError.clear();
    return true;
}

bool TestHost::isLoaded() const {
    return mHandle != nullptr;
}

const std::string &TestHost::error() const {
    return mError;
}

const std::string &TestHost::libraryPath() const {
    return mLibraryPath;
}

// Takes effect when the next initialization structure is built; one already handed to the plug-in
// keeps its function pointer.
void TestHost::setSupplyLogFunction(bool supply) {
    std::lock_guard<std::mutex> lock(mMutex);
    mSupplyLog = supply;
}

void TestHost::setReply(const std::string &messageName, const std::string &reply) {
    std::lock_guard<std::mutex> lock(mMutex);
    mReplies[messageName] = reply;
}

// The answer for messages without an entry from setReply. With nullopt such messages are answered
// with null, which differs from an empty text.
void TestHost::setDefaultReply(std::optional<std::string> reply) {
    std::lock_guard<std::mutex> lock(mMutex);
    mDefaultReply = std::move(reply);
}

void TestHost::setHandBackRelease(bool handBack) {
    std::lock_guard<std::mutex> lock(mMutex);
    mHandBackRelease = handBack;
}

// The observer runs on the thread that sent the message. handleSend calls its own copy outside the
// lock, so a replaced observer may still be running after this returns.
void TestHost::setMessageObserver(std::function<void(const SentMessage &)> observer) {
    std::lock_guard<std::mutex> lock(mMutex);
    mMessageObserver = std::move(observer);
}

void TestHost::setLogObserver(std::function<void(const LogCall &)> observer) {
    std::lock_guard<std::mutex> lock(mMutex);
    mLogObserver = std::move(observer);
}

InitializationStructure TestHost::makeInitializationStructure() const {
    InitializationStructure init;
    std::memset(&init, 0, sizeof(init));
    init.header = 1;
    init.sendMessageFn = &TestHost::onSend;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        init.logMessageFn = mSupplyLog ? &TestHost::onLog : nullptr;
    }
    // Never called by the plug-in; recognisable values for inspection.
    init.hostCallback3 = reinterpret_cast<void *>(static_cast<uintptr_t>(0x3333));
    init.hostCallback4 = reinterpret_cast<void *>(static_cast<uintptr_t>(0x4444));
    return init;
}

int32_t TestHost::initialize(const std::string &commandLineXml) {
    InitializationStructure init = makeInitializationStructure();
    return initializeRaw(commandLineXml.c_str(), &init);
}

// Passes both pointers through as they are, null included, so that callers can try unusual input.
// A failed load returns 1 without reaching the plug-in.
int32_t TestHost::initializeRaw(const char *commandLineXml, InitializationStructure *init) {
    if (mInitialize == nullptr && !load()) return 1;
    int32_t result = mInitialize(commandLineXml, init);
    // The flag does not depend on the result: after any call with both arguments present, the
    // destructor calls finalize unless finalize() has run since.
    if (commandLineXml != nullptr && init != nullptr) {
        std::lock_guard<std::mutex> lock(mMutex);
        mInstanceExists = true;
    }
    return result;
}

ProcessResult TestHost::processMessage(const HostMessage &msg) {
    MessageStruct record = msg.record();
    ProcessResult result;
    // A failed load also comes back as a null answer; error() then holds the reason.
    if (mProcessMessage == nullptr && !load()) {
        result.isNull = true;
        return result;
    }
    // `out` starts at a real address, so a null afterwards shows that the plug-in itself cleared
    // it.
    char placeholder = 0;
    char *out = &placeholder;
    const char *answer = mProcessMessage(&record, &out);
    result.outWasNulled = out == nullptr;
    result.isNull = answer == nullptr;
    // The text is copied before the answer is released below, because the pointer may not be used
    // after that.
    if (answer != nullptr) result.text = answer;
    // One rule for every answer: constants are left alone, buffers released.
    mFreeAnswer(answer);
    return result;
}

// Hands out the plug-in's own pointer, neither copied nor released; the caller gives it back
// through freeAnswer.
const char *TestHost::processMessageRaw(MessageStruct *msg, char **out) {
    if (mProcessMessage == nullptr && !load()) return nullptr;
    return mProcessMessage(msg, out);
}

void TestHost::freeAnswer(const char *answer) {
    if (mFreeAnswer != nullptr) mFreeAnswer(answer);
}

int32_t TestHost::finalize() {
    if (mFinalize == nullptr && !load()) return 0;
    // Called without mMutex, since callbacks that arrive while the plug-in shuts down take that
    // lock themselves.
    int32_t result = mFinalize();
    std::lock_guard<std::mutex> lock(mMutex);
    mInstanceExists = false;
    return result;
}

std::vector<SentMessage> TestHost::sentMessages() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSent;
}

std::vector<LogCall> TestHost::logCalls() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLogs;
}

size_t TestHost::sentCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSent.size();
}

// Counts messages since the last clearRecords, not since this call: with 3 already recorded,
// waiting for 3 returns true at once.
bool TestHost::waitForSent(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] { return mSent.size() >= count; });
}

bool TestHost::waitForLogs(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mMutex);
    // Announced before the count is checked, because countLog skips the wake-up when it sees no
    // waiter.
    ++mLogWaiters;
    bool reached = mChanged.wait_for(lock, timeout, [&] { return mLogCount.load() >= count; });
    --mLogWaiters;
    return reached;
}

// Searches kept calls only, so it finds nothing that was logged while the handling was Count or
// Observe.
bool TestHost::hasLog(const std::string &text) const {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const LogCall &call : mLogs)
        if (call.text.find(text) != std::string::npos) return true;
    return false;
}

int TestHost::releaseCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mReleaseCount;
}

int TestHost::badReleaseCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBadReleaseCount;
}

size_t TestHost::outstandingReplies() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOutstanding.size();
}

// Resets what the waits count, but leaves configured replies, outstanding buffers and the release
// counters alone.
void TestHost::clearRecords() {
    std::lock_guard<std::mutex> lock(mMutex);
    mSent.clear();
    mLogs.clear();
    mLogCount = 0;
}

void TestHost::setLogCalls(LogCalls handling) {
    mLogCalls.store(handling);
}

// --- callbacks, on any thread of the plug-in ---

const char *TestHost::onSend(MessageStruct *msg, ReplyReleaseFn *release) {
    // Exceptions stop here, because the caller is on the other side of a C function pointer; a
    // failure becomes a null reply.
    try {
        ActiveHost host;
        if (host.get() == nullptr) return nullptr;
        return host.get()->handleSend(msg, release);
    } catch (...) {
        return nullptr;
    }
}

int TestHost::onLog(int level, const char *module, const char *component, const char *extra1,
                    const char *extra2, const char *format, ...) {
    try {
        ActiveHost host;
        if (host.get() == nullptr) return 0;
        // Checked before any text is copied or formatted, which is what makes Count cheap.
        if (host.get()->mLogCalls.load() == LogCalls::Count) {
            host.get()->countLog();
            return 0;
        }
        LogCall call;
        call.level = level;
        call.module = orEmpty(module);
        call.component = orEmpty(component);
        call.extra1 = orEmpty(extra1);
        call.extra2 = orEmpty(extra2);
        va_list args;
        va_start(args, format);
        call.text = formatV(format, args);
        va_end(args);
        call.thread = std::this_thread::get_id();
        host.get()->recordLog(std::move(call));
    } catch (...) {
    }
    return 0;
}

void TestHost::onRelease(const char *reply) {
    try {
        ActiveHost host;
        if (host.get() != nullptr) host.get()->handleRelease(reply);
    } catch (...) {
    }
}

// Copies the record, chooses a reply and stores the message under one lock, then wakes waiters and
// calls the observer without it. The pointers in `msg` are not kept.
const char *TestHost::handleSend(MessageStruct *msg, ReplyReleaseFn *release) {
    SentMessage copy;
    if (msg != nullptr) {
        copy.recordVersion = msg->recordVersion;
        copy.targetType = textOf(msg->targetType, 0, copy.nullTexts);
        copy.targetID = textOf(msg->targetID, 1, copy.nullTexts);
        copy.targetVersion = textOf(msg->targetVersion, 2, copy.nullTexts);
        copy.targetInstanceID = textOf(msg->targetInstanceID, 3, copy.nullTexts);
        copy.sourceID = textOf(msg->sourceID, 4, copy.nullTexts);
        copy.sourceVersion = textOf(msg->sourceVersion, 5, copy.nullTexts);
        copy.sourceInstanceID = textOf(msg->sourceInstanceID, 6, copy.nullTexts);
        copy.message = textOf(msg->message, 7, copy.nullTexts);
        copy.xmlData = textOf(msg->xmlData, 8, copy.nullTexts);
        copy.isAsync = msg->isAsync != 0;
        copy.enableLog = msg->enableLog != 0;
        copy.mainThread = msg->mainThread != 0;
        copy.reserved0 = msg->reserved0;
        // Read only from version 2 on; for an older record requestID stays empty and bit 9 stays
        // clear.
        if (msg->recordVersion >= 2) copy.requestID = textOf(msg->requestID, 9, copy.nullTexts);
        copy.isMsgExternal = msg->isMsgExternal != 0;
        std::memcpy(copy.reserved1, msg->reserved1, sizeof(copy.reserved1));
    }
    // Noted before the slot may be filled below, so it tells what the plug-in passed in.
    copy.releaseSlotWasNull = release == nullptr || *release == nullptr;
    copy.thread = std::this_thread::get_id();

    const char *reply = nullptr;
    std::function<void(const SentMessage &)> observer;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::optional<std::string> text = mDefaultReply;
        auto configured = mReplies.find(copy.message);
        // A reply set for this message name wins over the default, even when it is empty.
        if (configured != mReplies.end()) text = configured->second;
        if (text && mHandBackRelease && release != nullptr) {
            std::unique_ptr<char[]> buffer = copyText(*text);
            reply = buffer.get();
            // Keyed by address, which is how handleRelease recognises the buffer when it comes
            // back.
            mOutstanding.emplace(reply, std::move(buffer));
            *release = &TestHost::onRelease;
        } else if (text) {
            // Replies without a release function stay valid while the host
            // lives; one buffer per text keeps a long run's memory flat.
            std::unique_ptr<char[]> &kept = mKeptReplies[*text];
            if (!kept) kept = copyText(*text);
            reply = kept.get();
        }
        observer = mMessageObserver;
        mSent.push_back(copy);
    }
    mChanged.notify_all();
    // Called without the lock, so the observer may use the host's methods. The plug-in gets its
    // reply only after the observer returns.
    if (observer) observer(copy);
    return reply;
}

// Only counts: a plug-in that logs a great deal pays for an atomic add, and
// for the lock only while someone waits (taken so that a waiter between its
// check and its sleep is not missed).
void TestHost::countLog() {
    // Raised before the waiters are looked at: a waiter that registers too late to be seen here
    // finds the new count in its own check.
    ++mLogCount;
    if (mLogWaiters.load() == 0) return;
    { std::lock_guard<std::mutex> lock(mMutex); }
    mChanged.notify_all();
}

void TestHost::recordLog(LogCall call) {
    std::function<void(const LogCall &)> observer;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        observer = mLogObserver;
        ++mLogCount;
        // Under Observe the call is counted and shown to the observer but not stored, so memory
        // does not grow with the log.
        if (mLogCalls.load() == LogCalls::Keep) mLogs.push_back(call);
    }
    mChanged.notify_all();
    if (observer) observer(call);
}

void TestHost::handleRelease(const char *reply) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Counts every release, bad ones included. Releasing one reply twice in a row gives 2 releases
    // and 1 bad one, as the first removes the entry and frees the buffer.
    ++mReleaseCount;
    auto found = mOutstanding.find(reply);
    if (found == mOutstanding.end())
        ++mBadReleaseCount;
    else
        mOutstanding.erase(found);
}

}  // namespace plexor_host
