// tarvik-app monitor: the framework's traffic on the bus, as it happens.
//
// A connection of its own becomes a monitor of the bus (BecomeMonitor of
// org.freedesktop.DBus.Monitoring, with match rules for the framework's
// interface, errors and the bus's NameOwnerChanged), and prints one event
// per Deliver, Forward and Broadcast between parties, and per error answered
// to one of those calls, in the order the bus passed them on. Parties are
// named as the bus knows them: the application id whose address name the
// sending connection owns and the version it registered as a name, learnt
// from a second, ordinary connection once (ListNames, GetNameOwner) and then
// from NameOwnerChanged; a connection that owns none is shown by its unique
// name. With names given, only records of those names (and the errors
// answered to them) are shown.
//
// A monitor only listens: it sends nothing on its monitoring connection and
// the bus delivers nothing to it as an addressee.
//
// Threads: runs on the calling thread until a signal arrives on
// `signalFd` or the bus goes away.
#pragma once

#include <string>
#include <vector>

namespace tarvik_app {

// Monitors the bus at `address` (empty: the session bus); the exit status:
// 0 after a stop signal, 1 when the bus cannot be monitored or goes away.
int runMonitor(const std::string &address, const std::vector<std::string> &names, int signalFd);

}  // namespace tarvik_app
