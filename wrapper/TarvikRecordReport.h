/*
 * The record report of a wrapper library: the records the plug-in sent
 * through sendMessage and the records the wrapper handed to the plug-in's
 * receive callback, kept for the host program that loaded both, so that it
 * can trace and chart what went out to the framework and came in from it.
 * The D-Bus TarvikWrapper.so exports these functions beside the nine the
 * plug-in calls; the host finds them with dlsym on the same file. They
 * mirror the stand-in's tarvikStubTakeSent: a host takes what is new after
 * every step, and each record is handed over once.
 *
 * The report is off until the host turns it on: a wrapper nobody asked
 * keeps nothing and costs one atomic load per record. While on, at most
 * `keep` records wait; the oldest are dropped beyond it and counted.
 *
 * Threads: every function may be called from any thread at once. Visits run
 * outside the report's lock; texts handed to a visitor are valid only during
 * the visit.
 */
#ifndef TARVIK_RECORD_REPORT_H
#define TARVIK_RECORD_REPORT_H

#include <stdint.h>

#include "plexor/tarvik_wrapper.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Directions of a reported record. */
enum { TARVIK_REPORT_SENT = 0, TARVIK_REPORT_RECEIVED = 1 };

/* Turns the report on, keeping at most `keep` records until they are taken
 * (keep <= 0: off, and whatever waits is forgotten). */
void tarvikReportEnable(int32_t keep);

/*
 * Visits, in order, every record reported and not taken yet, at most `max`
 * of them (max < 0: no bound), and forgets them. `direction` is
 * TARVIK_REPORT_SENT (`result` is what sendMessage returned) or
 * TARVIK_REPORT_RECEIVED (`result` 0; appID and appVersion are the sender as
 * the framework identified it). Returns the number visited.
 */
int32_t tarvikReportTake(int32_t max,
                         void (*visit)(void *context, int32_t direction, int32_t result,
                                       const TarvikWrapperMsg *msg),
                         void *context);

/* Records dropped because `keep` were waiting, since the report was turned on. */
int64_t tarvikReportDropped(void);

#ifdef __cplusplus
}
#endif

#endif /* TARVIK_RECORD_REPORT_H */
