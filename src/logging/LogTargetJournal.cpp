// The journal target: one journal entry per admitted record.
#define SD_JOURNAL_SUPPRESS_LOCATION 1
#include "logging/LogTargetJournal.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "logging/LoggingCore.h"
#include "logging/MessageFormat.h"
#include "logging/SyslogPriority.h"
#include "logging/TokenShape.h"

namespace tamber {
namespace {

// Where the journal client sends its datagrams.
const char *const kJournalSocket = "/run/systemd/journal/socket";
const char *const kTokenNotice = "Found access/device token. Log skipped.";
constexpr size_t kMessageBufferSize = 4096;

// One "NAME=value" field, built in place.
class Field {
public:
    // The value may hold line feeds or other bytes: the field's end comes from the length in its
    // iovec, not from a terminator.
    Field(const char *name, std::string_view value) {
        mText.reserve(std::strlen(name) + 1 + value.size());
        mText.append(name);
        mText.push_back('=');
        mText.append(value);
    }
    // The iovec points into mText, so it holds only while this Field stays alive and in place; a
    // short string may keep its characters inside the object, and moving it would leave the
    // pointer stale.
    iovec vector() { return iovec{&mText[0], mText.size()}; }

private:
    std::string mText;
};

std::string_view orEmpty(const char *text) {
    return text == nullptr ? std::string_view() : std::string_view(text);
}

// Wall-clock milliseconds since 1970, rounded down: 12 s and 345678901 ns give 12345.
uint64_t nowMillis() {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

}  // namespace

LogTargetJournal::LogTargetJournal(const char *identifier) : LogTargetBase(identifier) {}

bool LogTargetJournal::SetStreamHandle(LogFileStream &) {
    return false;
}

bool LogTargetJournal::onRegisterTarget() {
    struct stat status;
    // Looks only at the path's type; nothing is sent to the journal here.
    if (::stat(kJournalSocket, &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
    mRegistered = true;
    return true;
}

bool LogTargetJournal::onUnregisterTarget() {
    mRegistered = false;
    return true;
}

void LogTargetJournal::writeAdmitted(const LogRecord &record) {
    Log_Level level = record.level;
    char formatted[kMessageBufferSize];
    std::string_view message = record.format;
    // Without args the format is already the finished text: it is viewed in place, and percent
    // signs in it stay as they are.
    if (record.args != nullptr)
        message = std::string_view(
            formatted, formatLogMessage(formatted, sizeof formatted, record.format, record.args));
    // Tested after formatting, so a token that came in through an argument is found too. The whole
    // message gives way to the notice, and the lowered or raised level feeds both PRIORITY and
    // PLEXOR_LEVEL below.
    if (looksLikeToken(message.data(), message.size())) {
        message = kTokenNotice;
        level = LOG_LEVEL_WARN;
    }
    // Logging never fails visibly: an entry that cannot be built is lost.
    try {
        const char *levelName = logLevelName(level);
        // Each Field copies its value, so the std::to_string temporaries may end with their
        // initializer.
        Field fields[] = {
            {"MESSAGE", message},
            {"PRIORITY", std::to_string(syslogPriorityOf(level))},
            {"SYSLOG_IDENTIFIER", kSyslogIdentifier},
            {"PLEXOR_LEVEL", levelName},
            {"PLEXOR_SESSION", orEmpty(record.sessionId)},
            {"PLEXOR_DOMAIN", orEmpty(record.domain)},
            {"PLEXOR_SUBDOMAIN", orEmpty(record.subDomain)},
            {"PLEXOR_COMPONENT", orEmpty(record.component)},
            {"PLEXOR_DETAIL", orEmpty(record.detail)},
            {"PLEXOR_SOURCE", orEmpty(record.source)},
            {"TID", std::to_string(static_cast<int32_t>(::gettid()))},
            {"PLEXOR_TIME_MS",
             std::to_string(record.timestamp != 0 ? record.timestamp : nowMillis())},
        };
        constexpr size_t kFields = sizeof fields / sizeof fields[0];
        iovec vectors[kFields];
        // Taken once the array is complete; `fields` must outlive the send, which reads through
        // these pointers.
        for (size_t i = 0; i < kFields; ++i)
            vectors[i] = fields[i].vector();
        const int result = sd_journal_sendv(vectors, static_cast<int>(kFields));
        // The client reports failure as a negative errno value; strerror needs it positive.
        if (result < 0) noteRefusal(-result);
    } catch (...) {
    }
}

void LogTargetJournal::noteRefusal(int error) {
    const uint64_t refused = mRefused.fetch_add(1, std::memory_order_relaxed) + 1;
    const time_t now = std::time(nullptr);
    time_t last = mLastNotice.load(std::memory_order_relaxed);
    // Zero means no notice yet. After a notice at second 100, refusals up to second 159 are only
    // counted and one at 160 may speak.
    if (last != 0 && now - last < kRefusalNoticeInterval) return;
    // Of several threads that read the same `last`, one wins the exchange and prints. The strong
    // form matters because there is no retry: a spurious failure would drop the notice.
    if (!mLastNotice.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
    std::fprintf(stderr, "plexor: the journal refused a record (%s); %llu refused so far\n",
                 std::strerror(error), static_cast<unsigned long long>(refused));
}

FallbackTargets fallbackTargets() {
    FallbackTargets targets;
    const char *setting = std::getenv("PLEXOR_LOG_TARGET");
    if (setting == nullptr || *setting == '\0') return targets;
    // Once a setting is given, files must be asked for by name, so "journal" alone turns them off.
    targets.files = false;
    std::string_view rest = setting;
    bool unknown = false;
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view word = rest.substr(0, comma);
        // "file,journal" yields "file" and leaves "journal"; the next pass finds no comma, takes
        // the whole rest and empties it, which ends the loop.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (word.empty()) continue;
        if (word == "file")
            targets.files = true;
        else if (word == "journal")
            targets.journal = true;
        else
            unknown = true;
    }
    // One unknown word discards the recognised ones too: "journal,x" logs to the files only. A
    // setting of commas alone also ends here, with neither target chosen.
    if (unknown || (!targets.files && !targets.journal)) {
        std::fprintf(stderr,
                     "plexor: PLEXOR_LOG_TARGET=%s: not file, journal or both; "
                     "logging to the files\n",
                     setting);
        return FallbackTargets();
    }
    return targets;
}

bool registerJournalTarget(const char *identifier) {
    auto target = std::make_unique<LogTargetJournal>(identifier);
    target->setLogLevel(LOG_LEVEL_TRACE);
    // LoggingCore gets a plain pointer: on refusal the unique_ptr still owns the target and
    // deletes it, so ownership is let go only after success.
    if (!LoggingCore::getInstance()->registerTarget(target.get())) return false;
    // Registered targets stay until the process ends, as the file target does.
    target.release();
    return true;
}

}  // namespace tamber
