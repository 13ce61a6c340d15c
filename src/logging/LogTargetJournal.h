// A log target that hands each admitted record to the systemd journal, with
// sd_journal_sendv, instead of writing a file.
//
// One record is one journal entry: MESSAGE (the message as the file target
// writes it: text from outside escaped, cut at the same length, a token
// replaced by the same notice), PRIORITY (the level as syslogPriorityOf maps
// it), SYSLOG_IDENTIFIER "plexor", and each further column as a field of its
// own: PLEXOR_LEVEL (the level's name, which tells TRACE from DEBUG),
// PLEXOR_SESSION, PLEXOR_DOMAIN, PLEXOR_SUBDOMAIN, PLEXOR_COMPONENT,
// PLEXOR_DETAIL, PLEXOR_SOURCE (empty columns as empty fields), TID (the
// writing thread's id) and PLEXOR_TIME_MS (the record's time, milliseconds
// since 1970; the entry's own timestamp is when the journal received it).
// `journalctl -t plexor -p err` and `journalctl -o json` read them.
//
// The plug-in's own logging uses it when PLEXOR_LOG_TARGET asks for it
// (fallbackTargets()); the files stay the default.
//
// Threads: records arrive on any number of threads at once; the journal
// client is thread-safe and the target keeps no state per record. The count
// of records the journal refused is atomic; the notice about them goes to
// standard error at most once a minute.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <string>

#include "logging/LogTargetBase.h"
#include "logging/LoggingGlobals.h"

namespace tamber {

class LogTargetJournal : public LogTargetBase {
public:
    // The syslog identifier of every entry.
    static constexpr const char *kSyslogIdentifier = "plexor";
    // Seconds between two notices that the journal refused records.
    static constexpr time_t kRefusalNoticeInterval = 60;

    explicit LogTargetJournal(const char *identifier);

    // The journal is no file: there is no stream to open.
    bool SetStreamHandle(LogFileStream &stream) override;
    // False when the journal's socket is missing (no journal runs here).
    bool onRegisterTarget() override;
    bool onUnregisterTarget() override;

protected:
    // The message, then one journal entry.
    void writeAdmitted(const LogRecord &record) override;

private:
    void noteRefusal(int error);

    std::atomic<uint64_t> mRefused{0};
    std::atomic<time_t> mLastNotice{0};
};

// Where the plug-in's own logging goes, read from PLEXOR_LOG_TARGET: unset,
// empty or "file" the log files; "journal" the journal; "file,journal" (in
// either order) both. An unknown word is said once on standard error and
// counts as "file".
struct FallbackTargets {
    bool files = true;
    bool journal = false;
};
FallbackTargets fallbackTargets();

// Creates the plug-in's journal target under `identifier`, at level TRACE,
// and registers it with LoggingCore; it lives until the process ends. False,
// and nothing registered, when no journal can be reached.
bool registerJournalTarget(const char *identifier);

}  // namespace tamber
