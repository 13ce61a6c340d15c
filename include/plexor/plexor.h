/*
 * Plexor plug-in: the records and functions that cross the host boundary.
 *
 * Usable from C (C99 and later) and C++. The host loads libplexor.so with
 * dlopen and finds `initialize`, `processMessage`, `finalize` and
 * `plexorFreeAnswer` under these plain names.
 *
 * Lifecycle: load -> initialize -> processMessage ... -> finalize -> unload.
 * The library may be loaded again after it was unloaded and starts afresh.
 *
 * Ownership: a record owns nothing. Every text pointer in it belongs to the
 * side that filled it and is valid only for the duration of the call that
 * carries it; the receiver copies whatever it keeps. The one exception is
 * the answer of `processMessage` (see there).
 *
 * Threads: the plug-in may call the host's `sendMessageFn` and `logMessageFn`
 * from several threads at once (the threads that call `processMessage`, the
 * wrapper library's callback thread, a pool of worker threads) and adds no
 * lock around them.
 *
 * fork: a process that has loaded the plug-in may fork from any thread, but
 * not from a signal handler that interrupts the plug-in. While the plug-in
 * writes its own log file, fork waits until the group of records being
 * written is in the file (at most the log lock's bound of 2 s and one write),
 * so the child starts with its writer idle and logs normally. fork also waits
 * for any change or lookup of the route tables, any document being read or
 * freed, and any other use of the plug-in's shared state in progress on
 * another thread (each is short), so the child
 * may route, register and finalize on its one thread. Synchronous applet
 * messages that were waiting for a worker at the fork are the parent's: the
 * child never delivers them, and starts workers of its own for the messages
 * it routes.
 *
 * Failures: no export throws (in C++ they are `noexcept`); each reports
 * failure through its result.
 *
 * What a host and a framework peer may rely on, and what they may not:
 * - Messages from outside the suite reach the host through `sendMessageFn`.
 *   Synchronous applet messages (type "orbc.core.AppletMessage", isAsync
 *   false) are delivered by a pool of worker threads, several at once, so
 *   they may reach the host in another order than they arrived, and while
 *   other sends are in progress.
 * - A message type is stored as the registration payload writes it, as XML
 *   text, and compared with message names exactly: `<msgType>a&amp;b</msgType>`
 *   registers the type "a&amp;b" as written (the entity is not decoded),
 *   which a message named "a&amp;b" reaches and one named "a&b" does not.
 * - An outside application writes the whole command document of an applet
 *   message, its source fields (sourceID, sourceVersion, sourceInstanceID)
 *   included; only registrations and the container's menu and quit notices
 *   get the sending application as source. Such a message always arrives
 *   with isMsgExternal set; a host must not take its source fields as proof
 *   of who sent it.
 * - The wrapper library is loaded from the folder of the real path of
 *   libplexor.so (every symbolic link resolved): a plug-in loaded through a
 *   link finds the wrapper beside the file the link leads to, never beside
 *   the link.
 */
#ifndef PLEXOR_PLEXOR_H
#define PLEXOR_PLEXOR_H

#include <stddef.h>
#include <stdint.h>

#include "plexor/layout_check.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define PLEXOR_EXPORT __attribute__((visibility("default")))
#else
#define PLEXOR_EXPORT
#endif

/* The exports never throw; C++ sees that in their type. */
#ifdef __cplusplus
#define PLEXOR_NOEXCEPT noexcept
#else
#define PLEXOR_NOEXCEPT
#endif

/*
 * One message between the host and the plug-in, in either direction.
 * Text fields are NUL-terminated UTF-8. A flag byte is true when non-zero.
 * `requestID` is present only when `recordVersion` >= 2; the plug-in always
 * writes 2 and zero-fills the reserved bytes.
 */
typedef struct MessageStruct {
    int32_t recordVersion;
    const char *targetType; /* "Core", "ProcessExe", "Applet" or "Invalid" */
    const char *targetID;
    const char *targetVersion;
    const char *targetInstanceID;
    const char *sourceID;
    const char *sourceVersion;
    const char *sourceInstanceID;
    const char *message; /* message name, compared case-sensitively */
    const char *xmlData; /* payload: an XML fragment or plain text */
    uint8_t isAsync;
    uint8_t enableLog;
    uint8_t mainThread;
    uint8_t reserved0;
    const char *requestID;
    uint8_t isMsgExternal;
    uint8_t reserved1[3];
} MessageStruct;

/*
 * Handed back by the host through the second argument of `SendMessageFn`.
 * The plug-in calls it exactly once with the reply pointer, on the thread
 * that made the send, right after it has copied the reply.
 */
typedef void (*ReplyReleaseFn)(const char *reply);

/*
 * The host's entry for messages from the plug-in, called on any of the
 * plug-in's threads, several at once. `msg` and its texts are valid only
 * during the call. `*release` holds null on entry. Returns the reply text or
 * null (no reply, read as ""). The plug-in reads the reply after the call
 * returns: with a release function stored in `*release`, the reply must stay
 * valid until that function is called; without one, it must stay valid for
 * good (a constant, or storage the host keeps until it unloads the plug-in).
 * The host may call `processMessage` from inside this function.
 */
typedef const char *(*SendMessageFn)(MessageStruct *msg, ReplyReleaseFn *release);

/*
 * A printf-style logging function: level (10 TRACE ... 60 FATAL), module,
 * component, two further texts, format and its arguments; every text is
 * valid only during the call. The result is ignored by every caller. Must
 * accept calls from several threads at once.
 */
typedef int (*LogMessageFn)(int level, const char *module, const char *component,
                            const char *extra1, const char *extra2, const char *format, ...);

/*
 * What the host hands to `initialize`. The plug-in keeps no pointer to the
 * record itself; it copies the four callback words into its own table.
 * `header`, `hostCallback3` and `hostCallback4` are never called.
 *
 * `sendMessageFn` must stay callable until `finalize` has returned.
 * `logMessageFn` must stay callable until the library is unloaded: the
 * exports still log through it after `finalize`.
 */
typedef struct InitializationStructure {
    int32_t header;
    SendMessageFn sendMessageFn;
    LogMessageFn logMessageFn; /* null: the plug-in logs to its own files */
    void *hostCallback3;
    void *hostCallback4;
} InitializationStructure;

/*
 * initialize: starts the plug-in.
 *
 * Thread: any one thread, while no other call into the plug-in is in
 * progress. Blocks while it loads and starts the wrapper library
 * (`initializeTarvik` may connect to the messaging framework) and while the
 * host's logging function runs.
 *
 * `commandLineXml` is a document whose root is `CommandLineArguments`
 * (attributes `ApplicationID`, `IsServiceInstance`; children `appletID`,
 * `appletVersion`, `appletInstanceID`, `appletDIR`, `isHighDPI`). Both
 * arguments are read only during the call.
 *
 * Returns 0 when the plug-in is ready, 1 on failure (a null argument, or a
 * wrapper library that cannot be loaded or started). A failure after the
 * arguments were accepted leaves the instance in place: `processMessage`
 * still answers (application queries then get the wrapper's "no answer"
 * texts) and `finalize` releases it. Calling `initialize` again after such a
 * failure tries the start again.
 *
 * A second call after one that returned 0, before `finalize`, changes
 * nothing: the first call's command line, callbacks and logging function
 * stay (the plug-in's other threads are reading them), and it returns 0, or
 * 1 for a null argument.
 */
PLEXOR_EXPORT int32_t initialize(const char *commandLineXml,
                                 InitializationStructure *init) PLEXOR_NOEXCEPT;

/*
 * processMessage: one message from the host.
 *
 * Threads: any thread, several at once, and re-entered from inside the
 * host's `sendMessageFn`; never while `initialize` or `finalize` runs on
 * another thread. Blocks while the host's `sendMessageFn` delivers the
 * message to the applets registered for it (on the calling thread), while
 * the wrapper library sends it outside or answers an application query
 * (`launchApp` starts the application), and while the host's logging
 * function runs.
 *
 * `msg` and its texts are read only during the call; every text pointer from
 * `targetType` to `xmlData` must be non-null. `*out` is set to null when
 * `out` is non-null; nothing else is ever written through it.
 *
 * The answer is the result, never null. Two kinds:
 * - Constant texts: "Success", "Undefined", "InvalidArguments", "1", "0"
 *   and "". Valid until the library is unloaded; a host compares them by
 *   content (strcmp).
 * - Answer buffers: the path of a "getAppPath" or "getAppPathLen" query
 *   when it is not empty, and the decimal process id of a "getProcessId"
 *   query. A new buffer per call, owned by the host, valid until the host
 *   passes it to `plexorFreeAnswer`, across `finalize` too.
 * The one rule: pass every answer to `plexorFreeAnswer` exactly once when
 * done with it, before the library is unloaded. It releases buffers and
 * ignores constants, so the host never needs to know which kind it holds.
 * Never pass an answer to free(), delete or delete[].
 *
 * Which answer on which path: an invalid record gives "InvalidArguments";
 * no instance (before `initialize`, after `finalize`) gives "Undefined";
 * after the first "ShuttingDown" every message gives "Success" and is not
 * acted on; an application query gives its answer ("" when there is none);
 * any other message gives "Success" when it was routed, else "Undefined".
 */
PLEXOR_EXPORT const char *processMessage(MessageStruct *msg, char **out) PLEXOR_NOEXCEPT;

/*
 * finalize: stops the plug-in and releases the instance. Always returns 0;
 * a call without an instance does nothing.
 *
 * Thread: any one thread, once no other call into the plug-in is in
 * progress. Blocks until the wrapper library is closed (its callbacks in
 * progress have returned) and until every synchronous applet message still
 * queued or in progress has been delivered through the host's
 * `sendMessageFn` by the worker threads.
 *
 * Deadlock: those callbacks and workers may be inside the host's
 * `sendMessageFn` when `finalize` is called, and queued messages still go
 * through it. A host whose `sendMessageFn`
 * waits for the thread that calls `finalize` (for example one that hands
 * each send to its main thread and waits for the answer, then calls
 * `finalize` on that main thread) deadlocks. Such a host answers or drops
 * pending sends without the finalizing thread, or calls `finalize` from a
 * thread its sends never wait for.
 *
 * Answer buffers handed out earlier stay valid until they are passed to
 * `plexorFreeAnswer`.
 */
PLEXOR_EXPORT int32_t finalize(void) PLEXOR_NOEXCEPT;

/*
 * plexorFreeAnswer: releases an answer of `processMessage`.
 *
 * A buffer answer is released; null and the constant answers are left
 * alone. Each buffer must be passed once; passing any other pointer is
 * undefined. Any thread, several at once, at any time while the library is
 * loaded (before and after `finalize` alike); never blocks.
 *
 * This export is one beyond the three C entry points: a host
 * written in C cannot release a buffer made by the plug-in's C++ allocator,
 * and no host can tell a buffer from a constant by looking at it, so the
 * plug-in offers the one release function that is right for every answer.
 */
PLEXOR_EXPORT void plexorFreeAnswer(const char *answer) PLEXOR_NOEXCEPT;

/*
 * Besides these, libplexor.so exports two functions under their C++ names,
 * which reach their users as pointers and are not for the host to call:
 * `tamber::logMessage`, the plug-in's own logging function (handed to the
 * wrapper when the host gives none; any thread), and `receiveTarvikMsg`,
 * the receive callback handed to the wrapper library (tarvik_wrapper.h).
 */

#ifdef __cplusplus
}
#endif

/* The record layout of 32-bit hosts: on a 32-bit build every field sits at
 * the offset such a host was compiled with. */
#if UINTPTR_MAX == 0xFFFFFFFFu
PLEXOR_CHECK_OFFSET(MessageStruct, recordVersion, 0);
PLEXOR_CHECK_OFFSET(MessageStruct, targetType, 4);
PLEXOR_CHECK_OFFSET(MessageStruct, targetID, 8);
PLEXOR_CHECK_OFFSET(MessageStruct, targetVersion, 12);
PLEXOR_CHECK_OFFSET(MessageStruct, targetInstanceID, 16);
PLEXOR_CHECK_OFFSET(MessageStruct, sourceID, 20);
PLEXOR_CHECK_OFFSET(MessageStruct, sourceVersion, 24);
PLEXOR_CHECK_OFFSET(MessageStruct, sourceInstanceID, 28);
PLEXOR_CHECK_OFFSET(MessageStruct, message, 32);
PLEXOR_CHECK_OFFSET(MessageStruct, xmlData, 36);
PLEXOR_CHECK_OFFSET(MessageStruct, isAsync, 40);
PLEXOR_CHECK_OFFSET(MessageStruct, enableLog, 41);
PLEXOR_CHECK_OFFSET(MessageStruct, mainThread, 42);
PLEXOR_CHECK_OFFSET(MessageStruct, requestID, 44);
PLEXOR_CHECK_OFFSET(MessageStruct, isMsgExternal, 48);
PLEXOR_CHECK_SIZE(MessageStruct, 52);
PLEXOR_CHECK_OFFSET(InitializationStructure, header, 0);
PLEXOR_CHECK_OFFSET(InitializationStructure, sendMessageFn, 4);
PLEXOR_CHECK_OFFSET(InitializationStructure, logMessageFn, 8);
PLEXOR_CHECK_OFFSET(InitializationStructure, hostCallback3, 12);
PLEXOR_CHECK_OFFSET(InitializationStructure, hostCallback4, 16);
PLEXOR_CHECK_SIZE(InitializationStructure, 20);
#else
PLEXOR_CHECK_OFFSET(MessageStruct, recordVersion, 0);
PLEXOR_CHECK_OFFSET(MessageStruct, targetType, 8);
PLEXOR_CHECK_OFFSET(MessageStruct, targetID, 16);
PLEXOR_CHECK_OFFSET(MessageStruct, targetVersion, 24);
PLEXOR_CHECK_OFFSET(MessageStruct, targetInstanceID, 32);
PLEXOR_CHECK_OFFSET(MessageStruct, sourceID, 40);
PLEXOR_CHECK_OFFSET(MessageStruct, sourceVersion, 48);
PLEXOR_CHECK_OFFSET(MessageStruct, sourceInstanceID, 56);
PLEXOR_CHECK_OFFSET(MessageStruct, message, 64);
PLEXOR_CHECK_OFFSET(MessageStruct, xmlData, 72);
PLEXOR_CHECK_OFFSET(MessageStruct, isAsync, 80);
PLEXOR_CHECK_OFFSET(MessageStruct, enableLog, 81);
PLEXOR_CHECK_OFFSET(MessageStruct, mainThread, 82);
PLEXOR_CHECK_OFFSET(MessageStruct, requestID, 88);
PLEXOR_CHECK_OFFSET(MessageStruct, isMsgExternal, 96);
PLEXOR_CHECK_SIZE(MessageStruct, 104);
PLEXOR_CHECK_OFFSET(InitializationStructure, header, 0);
PLEXOR_CHECK_OFFSET(InitializationStructure, sendMessageFn, 8);
PLEXOR_CHECK_OFFSET(InitializationStructure, logMessageFn, 16);
PLEXOR_CHECK_OFFSET(InitializationStructure, hostCallback3, 24);
PLEXOR_CHECK_OFFSET(InitializationStructure, hostCallback4, 32);
PLEXOR_CHECK_SIZE(InitializationStructure, 40);
#endif

#endif /* PLEXOR_PLEXOR_H */
