// The commands of tarvik-app (see Commands.h).
#include "Commands.h"

#include "Output.h"
#include "XmlText.h"

namespace tarvik_app {

std::string withPrefix(const std::string &name) {
    return name.rfind(kPrefix, 0) == 0 ? name : kPrefix + name;
}

bool isUtf8(const std::string &text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            length = 2;
            code = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            length = 3;
            code = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            length = 4;
            code = c & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            code = (code << 6) | (next & 0x3f);
        }
        // Overlong forms, surrogates and values beyond Unicode.
        if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
            (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff)
            return false;
        i += length;
    }
    return true;
}

namespace {

// Splits off `count` words; the rest of the line (after one space) stays in
// `rest`.
std::vector<std::string> words(const std::string &line, size_t count, std::string &rest) {
    std::vector<std::string> out;
    size_t at = 0;
    while (out.size() < count) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string::npos) break;
        size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        out.push_back(line.substr(at, end - at));
        at = end;
    }
    rest = at < line.size() ? line.substr(at + 1) : std::string();
    return out;
}

}  // namespace

std::optional<Command> parseCommand(const std::string &line, std::string &problem) {
    Command command;
    std::string rest;
    std::vector<std::string> head = words(line, 1, rest);
    if (head.empty() || head[0][0] == '#') return command;
    command.verb = head[0];
    const std::string &verb = command.verb;
    // Which arguments are message names, which must be UTF-8.
    size_t firstName = 0;
    size_t lastName = 0;
    if (verb == "quit") {
        if (!words(rest, 1, rest).empty()) problem = "quit takes nothing";
    } else if (verb == "register" || verb == "unregister") {
        command.args = words(rest, SIZE_MAX, rest);
        if (command.args.size() < 2) problem = verb + " needs PLUGIN_ID and at least one TYPE";
        firstName = 1;
        lastName = command.args.size();
    } else if (verb == "send" || verb == "broadcast" || verb == "expect") {
        const size_t count = verb == "send" ? 2 : 1;
        command.args = words(rest, count, rest);
        command.data = rest;
        if (command.args.size() < count)
            problem = verb + (verb == "send" ? " needs APP_ID and NAME" : " needs NAME");
        firstName = count - 1;
        lastName = command.args.size();
    } else if (verb == "subscribe" || verb == "unsubscribe" || verb == "wait") {
        command.args = words(rest, SIZE_MAX, rest);
        if (command.args.empty())
            problem = verb + (verb == "wait" ? " needs APP_ID" : " needs NAME");
        if (verb != "wait") lastName = command.args.size();
    } else if (verb == "running" || verb == "pid" || verb == "focus") {
        command.args = words(rest, 2, rest);
        if (command.args.size() != 1) problem = verb + " needs one APP_ID";
    } else {
        problem = "unknown command \"" + verb + "\"";
    }
    for (size_t i = firstName; problem.empty() && i < lastName; ++i)
        if (!isUtf8(command.args[i])) problem = "message name is not valid UTF-8";
    if (!problem.empty()) return std::nullopt;
    return command;
}

void Received::add(std::string name, std::string data) {
    std::lock_guard<std::mutex> lock(mMutex);
    mRecords.push_back({std::move(name), std::move(data), false});
    mChanged.notify_all();
}

bool Received::take(const std::string &name, const std::string &data, bool anyData,
                    std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_until(lock, deadline, [&] {
        for (Record &r : mRecords) {
            if (!r.matched && r.name == name && (anyData || r.data == data)) {
                r.matched = true;
                return true;
            }
        }
        return false;
    });
}

bool App::run(const Command &command) {
    const std::string &verb = command.verb;
    const std::vector<std::string> &args = command.args;
    if (verb.empty()) return true;
    if (verb == "quit") return false;
    if (verb == "register" || verb == "unregister") {
        std::string payload = "<msgTypes>";
        for (size_t i = 1; i < args.size(); ++i)
            payload += "<msgType>" + plexor_host::xmlEscaped(args[i]) + "</msgType>";
        payload += "</msgTypes>";
        send(args[0],
             verb == "register" ? "ORBC.Taltrix.RegisterMsg" : "ORBC.Taltrix.UnRegisterMsg",
             payload);
    } else if (verb == "send") {
        send(args[0], args[1], command.data);
    } else if (verb == "broadcast") {
        send("", args[0], command.data);
    } else if (verb == "subscribe" || verb == "unsubscribe") {
        for (const std::string &name : args) {
            const std::string fullName = withPrefix(name);
            const int result = verb == "subscribe" ? mEndpoint.subscribe(fullName)
                                                   : mEndpoint.unsubscribe(fullName);
            emit(verb == "subscribe" ? "subscribed" : "unsubscribed",
                 {{"name", quote(fullName)}, {"result", std::to_string(result)}});
            if (result != 0) failed(verb + " " + fullName + " failed");
        }
    } else if (verb == "wait") {
        const bool present = mEndpoint.waitForApps(args, mTimeoutMs);
        for (const std::string &app : args)
            emit("present", {{"app", quote(app)}, {"value", present ? "1" : "0"}});
        if (!present) failed("not every application of \"wait\" came within the timeout");
    } else if (verb == "expect") {
        const std::string fullName = withPrefix(args[0]);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(mTimeoutMs);
        const bool got = mReceived.take(fullName, command.data, command.data.empty(), deadline);
        emit("expected", {{"name", quote(fullName)}, {"result", got ? "0" : "1"}});
        if (!got) failed(command.where + ": no record " + fullName + " within the timeout");
    } else if (verb == "running" || verb == "pid" || verb == "focus") {
        std::string value;
        if (verb == "running") {
            value = mEndpoint.isAppRunning(args[0]) ? "1" : "0";
        } else if (verb == "pid") {
            value = std::to_string(mEndpoint.getProcessId(args[0]));
        } else {
            value = mEndpoint.requestFocus(args[0]) ? "1" : "0";
            if (value == "0") failed(args[0] + " did not come to the front");
        }
        emit("answer", {{"query", quote(verb)}, {"app", quote(args[0])}, {"value", value}});
    }
    return true;
}

void App::failed(const std::string &text) {
    mFailed = true;
    error(text);
}
void App::send(const std::string &to, const std::string &name, const std::string &data) {
    const std::string fullName = withPrefix(name);
    TarvikWrapperMsg msg{};
    msg.name = fullName.c_str();
    msg.data = data.c_str();
    msg.appID = to.c_str();
    msg.appVersion = "";
    const int result = mEndpoint.send(msg);
    emit("sent",
         {{"name", quote(fullName)}, {"to", quote(to)}, {"result", std::to_string(result)}});
    if (result != 0)
        failed(fullName + (to.empty() ? " was not broadcast" : " did not reach " + to));
}

}  // namespace tarvik_app
