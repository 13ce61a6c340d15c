// The records a session compares, as lists of (field, text) pairs named as
// in the boundary records, so one matcher serves host records, framework
// records, log calls and launches; and the texts that describe them in the
// trace.
//
// Threads: pure functions of their arguments; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Session.h"
#include "TarvikStubClient.h"
#include "TestHost.h"

namespace plexor_host {

using Fields = std::vector<std::pair<std::string, std::string>>;

// "1" or "0".
std::string flagText(bool value);
// The text of the first field named `key`; empty when there is none.
std::string lookup(const Fields &fields, const std::string &key);
// The text quoted on one line, cut after 120 bytes with its length told.
std::string shortened(const std::string &text);

Fields hostFields(const SentMessage &msg);
Fields frameworkFields(const tarvik_stub::SentRecord &record);
// One line about a record of the kind `subject` ("host", "framework", "log",
// "launch").
std::string describeRecord(const std::string &subject, const Fields &r);

// The name of the host message that delivering this framework record makes
// the plug-in send from a worker thread: a synchronous applet message
// (orbc.core.AppletMessage whose command is not isAsync=true). nullopt for
// any other record.
std::optional<std::string> workerMessageOf(const std::string &name, const std::string &data);

// Compares the fields of an expectation with one record: the number of
// fields that differ, and how.
size_t mismatches(const Step &step, const Fields &record, std::string *why = nullptr);

}  // namespace plexor_host
