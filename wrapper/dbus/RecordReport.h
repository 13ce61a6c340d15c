// The D-Bus wrapper's side of the record report (TarvikRecordReport.h):
// TarvikWrapperDbus.cpp reports each record the plug-in sends and each record
// handed to the plug-in; RecordReport.cpp keeps them for the host while the
// host has turned the report on.
//
// Threads: reportRecord may be called from any thread (the plug-in's threads
// in sendMessage, the endpoint's loop thread for received records).
#pragma once

#include <cstdint>

#include "plexor/tarvik_wrapper.h"

namespace tarvik_dbus {

// Keeps a deep copy of `msg` while the report is on; does nothing otherwise.
void reportRecord(int32_t direction, const TarvikWrapperMsg &msg, int32_t result);

}  // namespace tarvik_dbus
