/*
 * Plexor plug-in: the records and functions that cross the host boundary.
 *
 * Usable from C and C++. The host loads libplexor.so with dlopen and finds
 * `initialize`, `processMessage` and `finalize` under these plain names.
 *
 * Ownership: a record owns nothing. Every text pointer in it belongs to the
 * side that filled it and is valid only for the duration of the call that
 * carries it; the receiver copies whatever it keeps.
 *
 * Threads: the plug-in may call the host's `sendMessageFn` and `logMessageFn`
 * from several threads at once (the host's thread, the wrapper library's
 * callback thread, short-lived worker threads) and adds no lock around them.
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
 * The plug-in calls it exactly once with the reply pointer, after it has
 * copied the reply.
 */
typedef void (*ReplyReleaseFn)(const char *reply);

/*
 * The host's entry for messages from the plug-in. `msg` and its texts are
 * valid only during the call. `*release` holds null on entry; the host may
 * store a release function there. Returns the reply text or null (no reply).
 */
typedef const char *(*SendMessageFn)(MessageStruct *msg, ReplyReleaseFn *release);

/*
 * A printf-style logging function: level (10 TRACE ... 60 FATAL), module,
 * component, two further texts, format and its arguments. The result is
 * ignored by every caller. Must accept calls from several threads at once.
 */
typedef int (*LogMessageFn)(int level, const char *module, const char *component,
                            const char *extra1, const char *extra2, const char *format, ...);

/*
 * What the host hands to `initialize`. The plug-in keeps no pointer to the
 * record itself; it copies the four callback words into its own table.
 * `header`, `hostCallback3` and `hostCallback4` are never called.
 */
typedef struct InitializationStructure {
    int32_t header;
    SendMessageFn sendMessageFn;
    LogMessageFn logMessageFn; /* null: the plug-in logs to its own files */
    void *hostCallback3;
    void *hostCallback4;
} InitializationStructure;

/*
 * Called once per load, before anything else, on the host's thread.
 * `commandLineXml` is a document whose root is `CommandLineArguments`
 * (attributes `ApplicationID`, `IsServiceInstance`). Returns 0 when the
 * plug-in is ready, 1 on failure.
 */
PLEXOR_EXPORT int32_t initialize(const char *commandLineXml, InitializationStructure *init);

/*
 * Called once per host message. `msg` is read only during the call. `*out`
 * is set to null (when `out` is non-null); the answer is the result: a
 * constant text ("Success", "Undefined", "InvalidArguments", "1", "0", "")
 * or, for path and process-id queries, a new buffer per call that the
 * plug-in never frees.
 */
PLEXOR_EXPORT const char *processMessage(MessageStruct *msg, char **out);

/* Called once, when no other call into the plug-in is in progress. Returns 0. */
PLEXOR_EXPORT int32_t finalize(void);

#ifdef __cplusplus
}
#endif

/* The documented offsets: 32-bit builds reproduce the original layout. */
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
