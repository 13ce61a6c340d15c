// Private bus daemon, child processes and JSON lines for the D-Bus tests.
#include "BusFixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Runs child processes with piped standard streams, starts a private dbus-daemon as one of them,
// and parses the one-line JSON objects that children print. Process::start spawns the child and
// two reader threads, which fill mLines and mErrors under mMutex; waitForLine sleeps on mChanged
// until a line matches, and waitForJson builds on it. A positive mPid marks a child not yet
// reaped: reap and kill reset it to -1, and start refuses to run before that. PrivateBus takes its
// address from the daemon's output, so start must succeed before environment() is used.
extern char **environ;

namespace plexor_dbus_test {

namespace {

// Four hex digits reach at most 0xFFFF, so three bytes are enough. For example, 0xE9 becomes C3 A9
// and 0x20AC becomes E2 82 AC.
void appendUtf8(std::string &out, unsigned code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xe0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
    }
}

// Reads forward over a string it only refers to, so that string must outlive the cursor. A failed
// take() consumes nothing but white space, while a failed string() does not restore the position,
// so the caller has to give up the parse.
class Cursor {
public:
    explicit Cursor(const std::string &text) : mText(text) {}
    void skipSpace() {
        while (mAt < mText.size() && std::strchr(" \t\r\n", mText[mAt]) != nullptr)
            ++mAt;
    }
    bool take(char c) {
        skipSpace();
        if (mAt < mText.size() && mText[mAt] == c) {
            ++mAt;
            return true;
        }
        return false;
    }
    bool atEnd() {
        skipSpace();
        return mAt == mText.size();
    }
    std::optional<std::string> string() {
        if (!take('"')) return std::nullopt;
        std::string out;
        while (mAt < mText.size()) {
            const char c = mText[mAt++];
            if (c == '"') return out;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            // A backslash as the last character leaves the string unterminated.
            if (mAt >= mText.size()) return std::nullopt;
            const char e = mText[mAt++];
            switch (e) {
                case 'n':
                    out.push_back('\n');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'u': {
                    if (mAt + 4 > mText.size()) return std::nullopt;
                    appendUtf8(out, static_cast<unsigned>(
                                        std::strtoul(mText.substr(mAt, 4).c_str(), nullptr, 16)));
                    mAt += 4;
                    break;
                }
                // A quote, backslash or slash after the backslash stands for itself.
                default:
                    out.push_back(e);
            }
        }
        return std::nullopt;
    }
    // Quoted values come back unescaped and bare ones as their raw text, so 5 and "5" give the
    // same result.
    std::optional<std::string> scalar() {
        skipSpace();
        if (mAt < mText.size() && mText[mAt] == '"') return string();
        const size_t start = mAt;
        while (mAt < mText.size() && std::strchr(",} \t", mText[mAt]) == nullptr)
            ++mAt;
        // An empty bare value, as in {"a":}, is an error.
        if (mAt == start) return std::nullopt;
        return mText.substr(start, mAt - start);
    }

private:
    const std::string &mText;
    size_t mAt = 0;
};

int openPidFd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

// Handles flat objects, with every value kept as text: {"a":1,"b":"x"} gives a as 1 and b as x. A
// repeated key keeps its last value.
std::optional<JsonObject> parseJsonObject(const std::string &line) {
    Cursor in(line);
    JsonObject object;
    if (!in.take('{')) return std::nullopt;
    // The empty object is settled here because the loop below demands a key.
    if (in.take('}')) return in.atEnd() ? std::optional<JsonObject>(object) : std::nullopt;
    do {
        std::optional<std::string> key = in.string();
        if (!key || !in.take(':')) return std::nullopt;
        std::optional<std::string> value = in.scalar();
        if (!value) return std::nullopt;
        object[*key] = *value;
    } while (in.take(','));
    if (!in.take('}') || !in.atEnd()) return std::nullopt;
    return object;
}

std::string findOnPath(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // Start may equal the size once, for an empty last entry. With "/usr/bin:/bin" it goes 0, 9,
    // then 14, which is past the size of 13 and ends the loop.
    while (start <= folders.size()) {
        size_t colon = folders.find(':', start);
        if (colon == std::string::npos) colon = folders.size();
        const std::string candidate = folders.substr(start, colon - start) + "/" + name;
        // Empty PATH entries are skipped, not taken as the current directory.
        if (colon > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = colon + 1;
    }
    return std::string();
}

std::string binDir() {
    const char *dir = std::getenv("PLEXOR_BIN_DIR");
    return dir != nullptr ? std::string(dir) : std::string(".");
}

// The child is killed first so that its pipe ends close and the readers reach end of file. Both
// threads must be joined here, since destroying a joinable std::thread terminates the program.
Process::~Process() {
    if (mPid > 0) kill();
    closeInput();
    if (mOutReader.joinable()) mOutReader.join();
    if (mErrReader.joinable()) mErrReader.join();
}

// The first argument must be a path, because posix_spawn does not search PATH. Entries in
// environment have the form NAME=value and replace inherited ones of the same name.
bool Process::start(const std::vector<std::string> &argv,
                    const std::vector<std::string> &environment) {
    // A process object may start again once its previous child has ended.
    if (mPid > 0) return false;
    closeInput();
    // The old readers must finish before the buffers are cleared, or the previous child's last
    // output could land among the new child's lines.
    if (mOutReader.joinable()) mOutReader.join();
    if (mErrReader.joinable()) mErrReader.join();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.clear();
        mErrors.clear();
    }
    // Close-on-exec keeps the pipe ends out of children; the dup2 actions below make the three
    // copies that survive. A child holding the write end of its own input would never see it end.
    int input[2], output[2], errors[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return false;
    if (::pipe2(output, O_CLOEXEC) != 0) return false;
    if (::pipe2(errors, O_CLOEXEC) != 0) return false;

    std::vector<std::string> env;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const std::string &e : environment)
            replaced = replaced || e.substr(0, e.find('=')) == name;
        if (!replaced) env.push_back(text);
    }
    env.insert(env.end(), environment.begin(), environment.end());
    // These arrays point into env and argCopy, which must stay unchanged until the spawn returns.
    std::vector<char *> envp, args;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argCopy = argv;
    for (std::string &a : argCopy)
        args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
    const int r = posix_spawn(&mPid, args[0], &actions, nullptr, args.data(), envp.data());
    // The parent drops its copies of the child's ends whether or not the spawn worked; with a
    // write end still open here, the readers would never reach end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    ::close(errors[1]);
    if (r != 0) {
        mPid = -1;
        ::close(input[1]);
        ::close(output[0]);
        ::close(errors[0]);
        return false;
    }
    mInput = input[1];
    // Each reader thread owns its descriptor and closes it when done.
    mOutReader = std::thread(&Process::readLines, this, output[0], false);
    mErrReader = std::thread(&Process::readLines, this, errors[0], true);
    return true;
}

void Process::readLines(int fd, bool isError) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Locked only after read() returns, so a silent child does not block callers of lines().
        std::lock_guard<std::mutex> lock(mMutex);
        if (isError) {
            mErrors.append(buffer, static_cast<size_t>(n));
            // No notification is needed, since waiters look only at mLines.
            continue;
        }
        pending.append(buffer, static_cast<size_t>(n));
        size_t newline;
        // One read may hold several lines or part of one: "ab\ncd" yields the line ab and leaves
        // cd pending.
        while ((newline = pending.find('\n')) != std::string::npos) {
            mLines.push_back(pending.substr(0, newline));
            pending.erase(0, newline + 1);
        }
        mChanged.notify_all();
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(mMutex);
    // Keeps a last line that has no newline.
    if (!isError && !pending.empty()) mLines.push_back(pending);
    mChanged.notify_all();
}

bool Process::writeLine(const std::string &line) {
    if (mInput < 0) return false;
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        // A pipe may accept only part of the text, so the loop carries on from what was written.
        const ssize_t n = ::write(mInput, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Gives the child end of file on its input; the reset to -1 makes repeated calls harmless.
void Process::closeInput() {
    if (mInput >= 0) ::close(mInput);
    mInput = -1;
}

std::vector<std::string> Process::lines() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLines;
}

std::string Process::errorText() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mErrors;
}

// Lines from index from onward are tested, including those already received. The match function
// runs with mMutex held, so it must not call lines() or errorText() on this object.
std::optional<std::string> Process::waitForLine(
    const std::function<bool(const std::string &)> &match, std::chrono::milliseconds timeout,
    size_t from) const {
    std::unique_lock<std::mutex> lock(mMutex);
    std::optional<std::string> found;
    // Kept across wake-ups, so no line is tested twice.
    size_t next = from;
    mChanged.wait_for(lock, timeout, [&] {
        for (; next < mLines.size(); ++next) {
            if (match(mLines[next])) {
                found = mLines[next];
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<JsonObject> Process::waitForJson(const std::function<bool(const JsonObject &)> &match,
                                               std::chrono::milliseconds timeout,
                                               size_t from) const {
    std::optional<JsonObject> found;
    waitForLine(
        [&](const std::string &line) {
            std::optional<JsonObject> object = parseJsonObject(line);
            // Lines that are not JSON objects are passed over.
            if (!object || !match(*object)) return false;
            found = std::move(object);
            return true;
        },
        timeout, from);
    return found;
}

std::vector<JsonObject> Process::jsonLines(
    const std::function<bool(const JsonObject &)> &match) const {
    std::vector<JsonObject> found;
    // Works on a snapshot and does not wait for more output.
    for (const std::string &line : lines()) {
        std::optional<JsonObject> object = parseJsonObject(line);
        if (object && match(*object)) found.push_back(std::move(*object));
    }
    return found;
}

// Returns -1 without a child, -2 while it still runs, and otherwise the raw wait status: exit code
// 3 appears as 768, to be decoded with WEXITSTATUS.
int Process::reap(std::chrono::milliseconds timeout) {
    if (mPid <= 0) return -1;
    const int pidFd = openPidFd(mPid);
    if (pidFd >= 0) {
        // A pidfd becomes readable when its process ends, which gives the wait a timeout that
        // waitpid lacks.
        pollfd fd{pidFd, POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(timeout.count()));
        ::close(pidFd);
    }
    int status = 0;
    const pid_t r = ::waitpid(mPid, &status, pidFd >= 0 ? WNOHANG : 0);
    if (r != mPid) return -2;  // still running
    mPid = -1;
    return status;
}

std::optional<int> Process::waitExit(std::chrono::milliseconds timeout) {
    const int status = reap(timeout);
    // The child stays unreaped here, so the caller can wait again or terminate it.
    if (status == -2) return std::nullopt;
    return status;
}

int Process::terminate(std::chrono::milliseconds timeout) {
    if (mPid <= 0) return -1;
    ::kill(mPid, SIGTERM);
    // A child that outlasts the timeout after SIGTERM is killed outright.
    const int status = reap(timeout);
    if (status != -2) return status;
    return kill();
}

// SIGKILL cannot be caught or ignored, so the wait that follows needs no timeout.
int Process::kill() {
    if (mPid <= 0) return -1;
    ::kill(mPid, SIGKILL);
    int status = 0;
    ::waitpid(mPid, &status, 0);
    mPid = -1;
    return status;
}

PrivateBus::~PrivateBus() {
    stop();
}

bool PrivateBus::available() {
    return !findOnPath("dbus-daemon").empty();
}

bool PrivateBus::start() {
    const std::string daemon = findOnPath("dbus-daemon");
    if (daemon.empty()) return false;
    const std::string address = socketAddress();
    // With --nofork the daemon stays the direct child, so mPid names the process that stop() must
    // end.
    if (!mDaemon.start({daemon, std::string("--config-file=") + PLEXOR_DBUS_TEST_CONFIG,
                        "--address=" + address, "--nofork", "--print-address"}))
        return false;
    // The daemon prints its address once it listens.
    std::optional<std::string> line =
        mDaemon.waitForLine([](const std::string &l) { return l.rfind("unix:", 0) == 0; });
    // The daemon may still be running at this point; stop() or the destructor ends it.
    if (!line) return false;
    mAddress = *line;
    return true;
}

std::string PrivateBus::environment() const {
    return "DBUS_SESSION_BUS_ADDRESS=" + mAddress;
}

// Harmless when no daemon runs, so the destructor may follow an explicit stop().
void PrivateBus::stop() {
    mDaemon.terminate();
}

}  // namespace plexor_dbus_test
