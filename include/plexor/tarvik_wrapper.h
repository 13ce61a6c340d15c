/*
 * The boundary between the plug-in and the wrapper library TarvikWrapper.so,
 * which speaks the inter-application messaging framework for it.
 *
 * Usable from C (C99 and later) and C++. The plug-in loads the library with
 * dlopen from the folder of its own file's real path (links resolved) and
 * looks the nine functions up by the names below (C linkage). A library that
 * lacks one of them is not used: the plug-in's `initialize` fails. After the
 * nine it looks up one optional function, `configureTarvik`; a library
 * without it is used as before and never learns the instance's role.
 *
 * Order of calls: the plug-in's `initialize` calls `configureTarvik` (when
 * the library has it) and right after it `initializeTarvik` once;
 * the plug-in's `finalize` calls `closeTarvik` once and then unloads the
 * library. `initializeTarvik` is called again only after it failed (the host
 * retried `initialize`), never while a successful start is in effect.
 *
 * Threads:
 * - `configureTarvik`, `initializeTarvik` and `closeTarvik` are called on
 *   the thread that calls the plug-in's `initialize` / `finalize`, never
 *   from inside the receive callback. `closeTarvik` may run while a receive
 *   callback is in progress on another thread, and that callback may call
 *   `sendMessage`.
 * - `sendMessage` may be called from several threads at once: the threads
 *   that call the plug-in's `processMessage`, and the wrapper's own threads
 *   from inside the receive callback. The seven application functions are
 *   called from the threads that call `processMessage`, several at once.
 *   The wrapper holds no lock of its own while it calls the receive
 *   callback, so that these calls from inside it cannot deadlock.
 * - The receive callback runs on threads of the wrapper's choosing, possibly
 *   several at once and while the host is inside the plug-in.
 *
 * Blocking: the plug-in waits for every function on the calling thread,
 * which is the host's thread for the application functions, so each should
 * answer promptly. `initializeTarvik` may block while it connects to the
 * framework. `closeTarvik` blocks until the receive callbacks in progress
 * have returned (they may be waiting for the host). `launchApp` may block
 * while it starts the application. The receive callback may block while the
 * host handles the message.
 *
 * After a failed `initializeTarvik` (a non-zero result): no callback
 * arrives (one captured by an earlier start is dropped); the other eight
 * functions stay callable and answer as if the framework knew nothing:
 * `closeTarvik` does nothing, `sendMessage` returns 0 and sends nothing,
 * `getAppPathLen` returns 0, `getAppPath` writes an empty text and sets
 * `*size` to 0 (when `buffer` and `size` are non-null and `*size` > 0),
 * `launchApp`, `isAppInstalled` and `isAppRunning` return false and
 * `getProcessId` returns -1. A wrapper may answer the same way before its
 * first start and after `closeTarvik`.
 *
 * After `closeTarvik` returns: no receive callback and no log call arrives
 * any more, none is in progress, and the plug-in calls nothing but unloads
 * the library.
 *
 * fork: the plug-in may be used in a child process (see plexor.h). A
 * wrapper must let the child call every function without waiting for
 * threads or locks of the parent: the threads that called it, and its own
 * threads, are not in the child. The stand-in wrapper keeps its records and
 * answers in the child, drops the deliveries queued in the parent and
 * starts its delivery thread again on the next asynchronous delivery. The
 * D-Bus wrapper's connection belongs to the parent: in the child the
 * wrapper has no bus connection of its own and answers as before its first
 * start (`sendMessage` drops records and returns 0, the queries know no
 * application, `closeTarvik` does nothing and waits for nothing) until
 * `initializeTarvik` opens a connection of the child's own, which happens
 * when the child finalizes the plug-in and initializes it again. The child
 * never writes on the parent's connection; its copies of the parent's
 * descriptors are closed on exec.
 */
#ifndef PLEXOR_TARVIK_WRAPPER_H
#define PLEXOR_TARVIK_WRAPPER_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "plexor/layout_check.h"
#include "plexor/plexor.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * One record between the plug-in and the wrapper, in either direction.
 * Texts are NUL-terminated UTF-8, owned by the side that filled the record
 * and valid only during the call; the padding after `noForward` is zeroed.
 */
typedef struct TarvikWrapperMsg {
    const char *name;  /* "tarvik.SuiteMessage." + message type */
    const char *data;  /* payload */
    const char *appID; /* sender (inbound) or addressee (outbound, "" = all) */
    const char *appVersion;
    uint8_t noForward; /* non-zero: a normal instance must not forward it */
} TarvikWrapperMsg;

/* The logging function handed to the wrapper: the same as the host's. */
typedef LogMessageFn TarvikLogFn;

/*
 * The plug-in's receive callback (`receiveTarvikMsg`). The wrapper calls it
 * between a successful `initializeTarvik` and the return of `closeTarvik`.
 * `msg` and its texts belong to the wrapper and are valid only during the
 * call; the plug-in copies what it keeps and reads a null text as "". The
 * callback never throws and may call `sendMessage` before it returns.
 */
typedef void (*TarvikReceiveFn)(TarvikWrapperMsg *msg);

/* The nine functions and the optional tenth, as the plug-in calls them
 * through pointers (the contract of each is at its declaration below). */
typedef void (*TarvikConfigureFn)(int32_t serviceInstance, const char *appVersion);
typedef int32_t (*TarvikInitializeFn)(TarvikLogFn log, const char *appId,
                                      TarvikReceiveFn receive); /* 0 = success */
typedef void (*TarvikCloseFn)(void);
typedef int32_t (*TarvikSendMessageFn)(TarvikWrapperMsg *msg); /* 0 = delivered */
typedef int32_t (*TarvikGetAppPathLenFn)(const char *specifier);
typedef void (*TarvikGetAppPathFn)(const char *specifier, char *buffer, int32_t *size);
typedef bool (*TarvikLaunchAppFn)(const char *specifier, bool *focus, const char *cmdLine);
typedef bool (*TarvikIsAppInstalledFn)(const char *specifier);
typedef bool (*TarvikIsAppRunningFn)(const char *specifier);
typedef int32_t (*TarvikGetProcessIdFn)(const char *specifier);

/* Declarations for implementers of a wrapper library. */

/*
 * Optional. What the plug-in's command line says about this instance, which
 * the nine functions do not carry: `serviceInstance` is 1 when the command
 * line's `IsServiceInstance` attribute is exactly "1" (this instance holds
 * the registrations other instances relay), else 0; `appVersion` (UTF-8,
 * never null, "" when the command line has no `appletVersion`; valid only
 * during the call, the wrapper copies it) is the version this application
 * registers. Called on the host's thread, inside the plug-in's
 * `initialize`, right before every `initializeTarvik`; the values apply to
 * the start that follows and hold until `closeTarvik`. Returns nothing and
 * must not fail; a wrapper may also ignore what it is told.
 */
void configureTarvik(int32_t serviceInstance, const char *appVersion);

/*
 * Starts the framework connection. `log` (the plug-in's logging function,
 * possibly null) may be called from any thread of the wrapper until
 * `closeTarvik` returns. `appId` (UTF-8, valid only during the call) names
 * the application the plug-in speaks for. `receive` is the callback for
 * incoming records, called from the wrapper's threads until `closeTarvik`
 * returns. 0: ready, records will arrive; any other value: failure (see the
 * head of the file for what follows). Host's thread; may block.
 */
int32_t initializeTarvik(LogMessageFn log, const char *appId, TarvikReceiveFn receive);

/*
 * Stops the connection. Returns once no receive callback is in progress;
 * none starts afterwards. A no-op when the wrapper was never started or its
 * start failed. Host's thread, never from inside the receive callback;
 * blocks for the callbacks in progress.
 */
void closeTarvik(void);

/*
 * Hands one record to the framework. `msg` and its texts belong to the
 * plug-in and are valid only during the call; the wrapper copies what it
 * keeps. `appID` "" addresses every listener. 0: sent (or, after a failed
 * start, dropped); non-zero: not sent. Any thread, from inside the receive
 * callback too; should not wait for a peer to answer.
 */
int32_t sendMessage(TarvikWrapperMsg *msg);

/*
 * The length in bytes (without the NUL) of the path of the application that
 * `specifier` names (UTF-8, valid only during the call); 0 when there is
 * none. On a thread calling processMessage, several at once; blocks only
 * for local lookups.
 */
int32_t getAppPathLen(const char *specifier);

/*
 * Writes the application's path, NUL-terminated and cut to fit, into
 * `buffer`, which belongs to the plug-in and holds `*size` bytes
 * (getAppPathLen + 1). Writes nothing when `buffer` or `size` is null or
 * `*size` <= 0. The plug-in ignores `*size` after the call. On a thread
 * calling processMessage, right after getAppPathLen; blocks only for local
 * lookups.
 */
void getAppPath(const char *specifier, char *buffer, int32_t *size);

/*
 * Starts the application `specifier` names, with `cmdLine` (UTF-8, valid
 * only during the call, passed as arguments, never through a shell), and
 * brings it to the front when `*focus` is true. `focus` points at the
 * plug-in's flag, valid only during the call; the wrapper may write it, the
 * plug-in ignores the value afterwards. True when the application was
 * started (or runs already). On a thread calling processMessage; may block
 * while the application starts.
 */
bool launchApp(const char *specifier, bool *focus, const char *cmdLine);

/* True when the application `specifier` names is installed. On a thread
 * calling processMessage; blocks only for local lookups. */
bool isAppInstalled(const char *specifier);

/* True when the application `specifier` names is running. On a thread
 * calling processMessage; may wait for the framework, within a bound the
 * wrapper sets. */
bool isAppRunning(const char *specifier);

/* The application's process id; -1 when it is not running or unknown. On a
 * thread calling processMessage; may wait for the framework, within a bound
 * the wrapper sets. */
int32_t getProcessId(const char *specifier);

#ifdef __cplusplus
}
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu
PLEXOR_CHECK_OFFSET(TarvikWrapperMsg, name, 0);
PLEXOR_CHECK_OFFSET(TarvikWrapperMsg, data, 4);
PLEXOR_CHECK_OFFSET(TarvikWrapperMsg, appID, 8);
PLEXOR_CHECK_OFFSET(TarvikWrapperMsg, appVersion, 12);
PLEXOR_CHECK_OFFSET(TarvikWrapperMsg, noForward, 16);
PLEXOR_CHECK_SIZE(TarvikWrapperMsg, 20);
#else
PLEXOR_CHECK_OFFSET(TarvikWrapperMsg, name, 0);
PLEXOR_CHECK_OFFSET(TarvikWrapperMsg, data, 8);
PLEXOR_CHECK_OFFSET(TarvikWrapperMsg, appID, 16);
PLEXOR_CHECK_OFFSET(TarvikWrapperMsg, appVersion, 24);
PLEXOR_CHECK_OFFSET(TarvikWrapperMsg, noForward, 32);
PLEXOR_CHECK_SIZE(TarvikWrapperMsg, 40);
#endif

#endif /* PLEXOR_TARVIK_WRAPPER_H */
