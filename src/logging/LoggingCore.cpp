// The registry of log targets and the fan-out of records. See LoggingCore.h
// for the thread rules: changes are serialised and published whole.
#include "logging/LoggingCore.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "logging/LogTargetBase.h"

namespace tamber {

// The language initializes a function-local static exactly once, even when several threads make
// the first call together.
LoggingCore *LoggingCore::getInstance() {
    static LoggingCore instance;
    return &instance;
}

LoggingCore::LoggingCore() {
    std::lock_guard<std::mutex> changing(mChanges);
    publish();
}

LoggingCore::~LoggingCore() = default;

void LoggingCore::publish() {
    auto next = std::make_unique<Registry>();
    next->none.registry = next.get();
    for (const auto &entry : mWorking)
        next->lists.emplace(entry.first, TargetList{next.get(), entry.second});
    mCurrent.store(next.get(), std::memory_order_release);
    mStates.push_back(std::move(next));
}

const LoggingCore::TargetList &LoggingCore::listOf(const Registry &registry,
                                                   const char *identifier) const {
    auto found = registry.lists.find(std::string_view(identifier));
    return found == registry.lists.end() ? registry.none : found->second;
}

bool LoggingCore::registerTarget(LogTargetBase *target) {
    if (target == nullptr) return false;
    if (!target->onRegisterTarget()) return false;
    std::lock_guard<std::mutex> changing(mChanges);
    auto found = mWorking.find(target->getIdentifier());
    if (found == mWorking.end()) {
        target->incrementRefCount();
        mWorking.emplace(target->getIdentifier(), std::vector<LogTargetBase *>{target});
        publish();
        return true;
    }
    std::vector<LogTargetBase *> &list = found->second;
    if (std::find(list.begin(), list.end(), target) != list.end()) return true;
    target->incrementRefCount();
    list.push_back(target);
    publish();
    return true;
}

bool LoggingCore::unregisterTarget(LogTargetBase *target) {
    if (target == nullptr) return false;
    bool last = false;
    {
        std::lock_guard<std::mutex> changing(mChanges);
        auto found = mWorking.find(target->getIdentifier());
        if (found == mWorking.end()) return true;
        std::vector<LogTargetBase *> &list = found->second;
        auto entry = std::find(list.begin(), list.end(), target);
        if (entry == list.end()) return false;
        target->decrementRefCount();
        last = target->getRefCount() == 0;
        list.erase(entry);
        if (list.empty()) mWorking.erase(found);
        publish();
    }
    // Told outside the mutex: what it does may log, or wait for records.
    return !last || target->onUnregisterTarget();
}

void LoggingCore::fanOut(const std::vector<LogTargetBase *> &targets, const LogRecord &record) {
    if (record.args == nullptr) {
        for (LogTargetBase *target : targets)
            target->writeRecord(record);
        return;
    }
    for (LogTargetBase *target : targets) {
        // Each target reads the arguments from the start.
        LogRecord own = record;
        va_list copy;
        va_copy(copy, *record.args);
        own.args = &copy;
        target->writeRecord(own);
        va_end(copy);
    }
}

void LoggingCore::log(const char *identifier, const LogRecord &record) {
    if (identifier == nullptr) return;
    fanOut(listOf(*mCurrent.load(std::memory_order_acquire), identifier).targets, record);
}

void LoggingCore::log(const char *identifier, const LogRecord &record, const TargetCache &cache) {
    if (identifier == nullptr) return;
    const Registry *current = mCurrent.load(std::memory_order_acquire);
    const TargetList *list = cache.mList.load(std::memory_order_acquire);
    if (list == nullptr || list->registry != current) {
        list = &listOf(*current, identifier);
        cache.mList.store(list, std::memory_order_release);
    }
    fanOut(list->targets, record);
}

void LoggingCore::log(const char *identifier, Log_Level level, const char *sessionId,
                      const char *domain, const char *subDomain, const char *component,
                      const char *detail, const char *source, const char *format, va_list args,
                      uint64_t timestamp) {
    va_list copy;
    va_copy(copy, args);
    log(identifier, LogRecord{level, sessionId, domain, subDomain, component, detail, source,
                              format, &copy, timestamp});
    va_end(copy);
}

void LoggingCore::log(const char *identifier, Log_Level level, const char *sessionId,
                      const char *domain, const char *subDomain, const char *component,
                      const char *detail, const char *source, const char *format,
                      uint64_t timestamp) {
    log(identifier, LogRecord{level, sessionId, domain, subDomain, component, detail, source,
                              format, nullptr, timestamp});
}

std::string LoggingCore::generateSessionId() {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    int first = std::rand() % 10;
    // Redraws a leading 0 at most ten times, so the loop is bounded; the fallback below then
    // supplies a nonzero digit.
    for (int attempt = 0; first == 0 && attempt < 10; ++attempt)
        first = std::rand() % 10;
    if (first == 0) first = 2;
    int value = first;
    // Each pass appends one digit: 7 followed by draws 0, 4, 1, 9 grows through 70, 704 and 7041
    // to 70419. The result lies between 10000 and 99999.
    for (int i = 0; i < 4; ++i)
        value = value * 10 + std::rand() % 10;
    return std::to_string(value);
}

}  // namespace tamber
