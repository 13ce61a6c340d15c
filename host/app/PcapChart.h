// PcapChart: the sequence chart of a bus capture made with
// `dbus-monitor --pcap` (or any pcap file of link type DBUS, 231): the
// framework's Deliver and Forward calls and its Broadcast signals between
// applications, and the errors answered to those calls.
//
// Each party is a lifeline named by the application id whose address name
// its connection owned when the capture saw it take the name (a
// NameOwnerChanged signal of the bus); a connection whose name the capture
// did not see is named by its unique name (":1.42"). A Forward goes to the
// "service" lifeline; a Broadcast, a signal to every subscriber, to
// "framework". The margin shows each message's number in the capture.
//
// The capture is outside input: only a regular file is read, each packet is
// taken as a D-Bus message only when libdbus validates it whole, and every
// text reaches the SVG through the chart's escaping.
//
// Threads: no shared state; callable from any thread.
#pragma once

#include <string>
#include <vector>

namespace plexor_host {

// Writes the chart of the capture at `capturePath` (pages as Chart writes
// them, their paths into `written`). `status` is 1 for a capture without a
// framework message and 2 for a file that cannot be read or is no capture
// of a bus.
bool drawChartFromPcap(const std::string &capturePath, const std::string &svgPath,
                       std::string &problem, int &status, std::vector<std::string> &written);

}  // namespace plexor_host
