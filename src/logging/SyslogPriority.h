// The syslog priority of a record's level, for readers and writers that
// speak syslog's scale (the journal target, plexor-log -p). Header-only, so
// the tools use it without linking the logging code.
//
// TRACE and DEBUG are debug (7), INFO info (6), WARN warning (4), ERROR err
// (3) and FATAL crit (2); a level between two of them takes the lower one's.
// No level is notice (5), alert (1) or emerg (0).
//
// Threads: no state.
#pragma once

namespace tamber {

constexpr int kSyslogCrit = 2;
constexpr int kSyslogErr = 3;
constexpr int kSyslogWarning = 4;
constexpr int kSyslogInfo = 6;
constexpr int kSyslogDebug = 7;

constexpr int syslogPriorityOf(int level) {
    return level >= 60   ? kSyslogCrit
           : level >= 50 ? kSyslogErr
           : level >= 40 ? kSyslogWarning
           : level >= 30 ? kSyslogInfo
                         : kSyslogDebug;
}

}  // namespace tamber
