/*
 * Control functions of the stand-in wrapper library (TarvikWrapper.so built
 * from wrapper/stub). The stand-in exports the nine wrapper functions that the
 * plug-in calls, and these functions through which a test or the host program
 * sets its answers, reads what the plug-in sent, and delivers records to the
 * plug-in through the receive callback that initializeTarvik captured.
 *
 * The stand-in reaches no other process: sendMessage only records the record
 * and returns the result set here; application queries answer from the table
 * set here.
 *
 * Threads: every function here and every wrapper function may be called from
 * any thread at once. No internal lock is held while the receive callback
 * runs, so the plug-in may call back into the stand-in from inside it.
 *
 * Texts passed in are copied; texts handed to a visitor are valid only during
 * the visit.
 *
 * fork: a child may call every function at once, whatever the parent's
 * threads were doing. It keeps the answers, records and counts as they were
 * at the fork and the captured callback; deliveries queued or in progress on
 * the parent's other threads are not in the child (they stay the parent's),
 * and the delivery thread starts again at the child's first
 * tarvikStubDeliverAsync.
 */
#ifndef TARVIK_STUB_CONTROL_H
#define TARVIK_STUB_CONTROL_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "plexor/tarvik_wrapper.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the stand-in answers for one application specifier. */
typedef struct TarvikStubApp {
    const char *path;      /* the application's path; NULL or "" for none */
    uint8_t installed;     /* isAppInstalled */
    uint8_t running;       /* isAppRunning */
    uint8_t launchResult;  /* launchApp */
    uint8_t hasPathLength; /* non-zero: getAppPathLen answers pathLength ... */
    int32_t pathLength;    /* ... instead of the length of `path` */
    int32_t processId;     /* getProcessId */
} TarvikStubApp;

/*
 * Forgets every answer, record and count, and sets the results back to their
 * build defaults. Keeps the captured callback and the delivery thread.
 */
void tarvikStubReset(void);

/* Result of later initializeTarvik calls (build default 0, or 1 in the
 * failing variant). A non-zero result captures no callback (and drops one
 * held), and until the next successful initializeTarvik or closeTarvik the
 * wrapper functions answer as tarvik_wrapper.h says after a failed start:
 * calls are counted, nothing is recorded. */
void tarvikStubSetInitializeResult(int32_t result);
/* Result of later sendMessage calls (default 0). The record is kept either way. */
void tarvikStubSetSendResult(int32_t result);
/* Non-zero: later sendMessage calls are only counted (in
 * tarvikStubCallCount("sendMessage")), keep no record and take no lock, and
 * answer what a send would have answered when counting began; for
 * benchmarks that send millions of records. Zero, or a reset, keeps records
 * again. */
void tarvikStubSetCountSendsOnly(bool countOnly);
/* Sets the answers for `specifier`; `app` NULL removes them. An unknown
 * specifier: no path, not installed, not running, not launched, process id -1. */
void tarvikStubSetApp(const char *specifier, const TarvikStubApp *app);

/* Number of calls the plug-in made to one wrapper function, by its name
 * ("getAppPath", "closeTarvik", ...); 0 for an unknown name. */
int32_t tarvikStubCallCount(const char *function);
/* True while a callback captured by initializeTarvik is held (until closeTarvik). */
bool tarvikStubInitialized(void);
/* The application id passed to the last initializeTarvik, through the visitor;
 * false (no visit) when initializeTarvik was never called. */
bool tarvikStubAppId(void (*visit)(void *context, const char *appId), void *context);
/* What configureTarvik said right before the last initializeTarvik, through
 * the visitor (serviceInstance as passed, the version text); false (no
 * visit) when initializeTarvik was never called or no configureTarvik came
 * between it and the closeTarvik or initializeTarvik before it. */
bool tarvikStubConfiguration(void (*visit)(void *context, int32_t serviceInstance,
                                           const char *appVersion),
                             void *context);
/* The logging function passed to the last initializeTarvik (NULL before). */
TarvikLogFn tarvikStubLogFunction(void);

/* Number of records the plug-in passed to sendMessage since the last reset,
 * taken ones included. */
int32_t tarvikStubSentCount(void);
/* Visits the deep copy of sent record `index` (0 = the first since the last
 * reset); false, with no visit, when there is no such record or it was taken. */
bool tarvikStubSentRecord(int32_t index, void (*visit)(void *context, const TarvikWrapperMsg *msg),
                          void *context);
/*
 * Visits, in order, every sent record not taken yet, at most `max` of them
 * (max < 0: no bound), and forgets them: each record is handed over once, so
 * a caller that takes after every step pays only for what is new and the
 * stand-in keeps only what nobody took. Returns the number visited. The
 * visits run outside the stand-in's lock.
 */
int32_t tarvikStubTakeSent(int32_t max, void (*visit)(void *context, const TarvikWrapperMsg *msg),
                           void *context);
/* Number of launchApp calls recorded since the last reset, taken ones included. */
int32_t tarvikStubLaunchCount(void);
/* Visits launchApp call `index`: specifier, the focus flag as passed, command line. */
bool tarvikStubLaunchRecord(int32_t index,
                            void (*visit)(void *context, const char *specifier, bool focus,
                                          const char *cmdLine),
                            void *context);
/* Like tarvikStubTakeSent, for the launchApp calls not taken yet. */
int32_t tarvikStubTakeLaunches(int32_t max,
                               void (*visit)(void *context, const char *specifier, bool focus,
                                             const char *cmdLine),
                               void *context);

/*
 * Calls the captured callback with `msg` on the calling thread and returns
 * once it has returned: 0, or 1 when no callback is held (never initialised,
 * initialisation failed, or closed). NULL texts are passed as "".
 */
int32_t tarvikStubDeliver(const TarvikWrapperMsg *msg);
/*
 * Copies `msg` and queues it for the stand-in's own delivery thread, which
 * calls the callback with it in queue order: 0 when queued, 1 when no callback
 * is held. closeTarvik drops what is still queued.
 */
int32_t tarvikStubDeliverAsync(const TarvikWrapperMsg *msg);
/* Waits until the delivery thread has handed every queued record to the
 * callback, at most `timeoutMs` milliseconds: true when it has. */
bool tarvikStubWaitDelivered(int32_t timeoutMs);
/* Number of records delivered to the callback, on any thread, since the last reset. */
int32_t tarvikStubDeliveredCount(void);

#ifdef __cplusplus
}
#endif

#endif /* TARVIK_STUB_CONTROL_H */
