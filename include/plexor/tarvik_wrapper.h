/*
 * The boundary between the plug-in and the wrapper library TarvikWrapper.so,
 * which speaks the inter-application messaging framework for it.
 *
 * Usable from C and C++. The plug-in loads the library from the folder of its
 * own file and looks the nine functions up by the names below (C linkage).
 *
 * Threads: the plug-in may call `sendMessage` and the application queries
 * from several threads at once, so the wrapper must allow concurrent calls.
 * The wrapper calls the receive callback on a thread of its own choosing,
 * possibly while the host is inside `processMessage`; it must make no call
 * of the callback after `closeTarvik` has returned.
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

/* The plug-in's receive callback. `msg` is valid only during the call. */
typedef void (*TarvikReceiveFn)(TarvikWrapperMsg *msg);

/* The nine functions, as the plug-in calls them through pointers. */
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
int32_t initializeTarvik(LogMessageFn log, const char *appId, TarvikReceiveFn receive);
void closeTarvik(void);
int32_t sendMessage(TarvikWrapperMsg *msg);
int32_t getAppPathLen(const char *specifier);
void getAppPath(const char *specifier, char *buffer, int32_t *size);
bool launchApp(const char *specifier, bool *focus, const char *cmdLine);
bool isAppInstalled(const char *specifier);
bool isAppRunning(const char *specifier);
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
