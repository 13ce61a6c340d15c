// The registry of log targets and the fan-out of records. See LoggingCore.h
// for the thread rules: the map is changed only during set-up.
#include "logging/LoggingCore.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "logging/LogTargetBase.h"

namespace tamber {

LoggingCore *LoggingCore::getInstance() {
    static LoggingCore instance;
    return &instance;
}

const std::vector<LogTargetBase *> *LoggingCore::targetsOf(const char *identifier) const {
    if (identifier == nullptr) return nullptr;
    auto found = mTargets.find(std::string_view(identifier));
    return found == mTargets.end() ? nullptr : &found->second;
}

bool LoggingCore::registerTarget(LogTargetBase *target) {
    if (target == nullptr) return false;
    if (!target->onRegisterTarget()) return false;
    auto found = mTargets.find(target->getIdentifier());
    if (found == mTargets.end()) {
        target->incrementRefCount();
        mTargets.emplace(target->getIdentifier(), std::vector<LogTargetBase *>{target});
        return true;
    }
    std::vector<LogTargetBase *> &list = found->second;
    if (std::find(list.begin(), list.end(), target) != list.end()) return true;
    target->incrementRefCount();
    list.push_back(target);
    return true;
}

bool LoggingCore::unregisterTarget(LogTargetBase *target) {
    if (target == nullptr) return false;
    auto found = mTargets.find(target->getIdentifier());
    if (found == mTargets.end()) return true;
    std::vector<LogTargetBase *> &list = found->second;
    auto entry = std::find(list.begin(), list.end(), target);
    if (entry == list.end()) return false;
    target->decrementRefCount();
    bool result = true;
    if (target->getRefCount() == 0) result = target->onUnregisterTarget();
    list.erase(entry);
    if (list.empty()) mTargets.erase(found);
    return result;
}

void LoggingCore::log(const char *identifier, const LogRecord &record) {
    const std::vector<LogTargetBase *> *targets = targetsOf(identifier);
    if (targets == nullptr) return;
    if (record.args == nullptr) {
        for (LogTargetBase *target : *targets)
            target->writeRecord(record);
        return;
    }
    for (LogTargetBase *target : *targets) {
        // Each target reads the arguments from the start.
        LogRecord own = record;
        va_list copy;
        va_copy(copy, *record.args);
        own.args = &copy;
        target->writeRecord(own);
        va_end(copy);
    }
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
    for (int attempt = 0; first == 0 && attempt < 10; ++attempt)
        first = std::rand() % 10;
    if (first == 0) first = 2;
    int value = first;
    for (int i = 0; i < 4; ++i)
        value = value * 10 + std::rand() % 10;
    return std::to_string(value);
}

}  // namespace tamber
