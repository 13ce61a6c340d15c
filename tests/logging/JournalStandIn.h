// A stand-in for the systemd journal: runs a piece of a test in a child
// process whose /run is a private tmpfs holding a datagram socket at the
// journal's address, and decodes what reached it from the journal's native
// protocol. The child gets a mount namespace of its own (and, unless it runs
// as root, a user namespace), so the machine's own journal is never touched.
//
// Threads: runWithJournal forks; call it while the test runs no threads. In
// the child, a reader thread empties the socket while the body logs, since a
// datagram socket holds only a few entries before senders wait.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace plexor_test {

// One journal entry: field name -> value (bytes as sent).
using JournalEntry = std::map<std::string, std::string>;

struct JournalRun {
    // False when this machine gives no private mount namespace.
    bool available = false;
    // The body's result (the child's exit status).
    int status = -1;
    std::vector<JournalEntry> entries;
    // Datagrams that were not well-formed native protocol.
    int malformed = 0;
};

// Decodes one datagram: fields "NAME=value\n", or "NAME\n", a 64-bit
// little-endian length, the value and "\n" for values holding a line feed.
// False when the bytes do not follow the protocol.
inline bool decodeJournalEntry(const std::string &data, JournalEntry &entry) {
    size_t at = 0;
    while (at < data.size()) {
        const size_t end = data.find_first_of("=\n", at);
        if (end == std::string::npos || end == at) return false;
        const std::string name = data.substr(at, end - at);
        if (data[end] == '=') {
            const size_t lf = data.find('\n', end + 1);
            if (lf == std::string::npos) return false;
            entry[name] = data.substr(end + 1, lf - end - 1);
            at = lf + 1;
            continue;
        }
        if (end + 9 > data.size()) return false;
        uint64_t length = 0;
        for (int i = 7; i >= 0; --i)
            length = length << 8 | static_cast<unsigned char>(data[end + 1 + i]);
        const size_t value = end + 9;
        if (length > data.size() - value || value + length >= data.size() ||
            data[value + length] != '\n')
            return false;
        entry[name] = data.substr(value, length);
        at = value + length + 1;
    }
    return true;
}

namespace journal_detail {

inline bool writeText(const char *path, const std::string &text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

inline bool privateRun() {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid == 0) {
        if (::unshare(CLONE_NEWNS) != 0) return false;
    } else {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        if (!writeText("/proc/self/setgroups", "deny") ||
            !writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0;
}

// Every datagram waiting on `socket`, each as a length and its bytes; a
// descriptor passed instead (the client's way with entries too large for a
// datagram) stands for its content.
inline void drain(int socket, std::string &out) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        iovec vector{buffer.data(), buffer.size()};
        char control[CMSG_SPACE(sizeof(int))];
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got < 0) return;
        std::string data(buffer.data(), static_cast<size_t>(got));
        for (cmsghdr *part = CMSG_FIRSTHDR(&message); part; part = CMSG_NXTHDR(&message, part)) {
            if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) continue;
            int fd;
            std::memcpy(&fd, CMSG_DATA(part), sizeof fd);
            data.clear();
            char block[65536];
            for (off_t at = 0;;) {
                const ssize_t n = ::pread(fd, block, sizeof block, at);
                if (n <= 0) break;
                data.append(block, static_cast<size_t>(n));
                at += n;
            }
            ::close(fd);
        }
        const uint64_t length = data.size();
        out.append(reinterpret_cast<const char *>(&length), sizeof length);
        out.append(data);
    }
}

}  // namespace journal_detail

// Runs `body` in the child; `withSocket` false leaves the journal's folder
// empty, as on a machine where no journal runs. Entries are in the order the
// journal received them.
inline JournalRun runWithJournal(const std::function<int()> &body, bool withSocket = true) {
    constexpr int kUnavailable = 77;
    JournalRun run;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return run;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        if (!journal_detail::privateRun()) ::_exit(kUnavailable);
        int socket = -1;
        if (withSocket) {
            ::mkdir("/run/systemd", 0755);
            ::mkdir("/run/systemd/journal", 0755);
            socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, "/run/systemd/journal/socket");
            if (socket < 0 ||
                ::bind(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
                ::_exit(kUnavailable);
        }
        std::atomic<bool> done{false};
        std::string collected;
        std::thread reader([&] {
            if (socket < 0) return;
            for (;;) {
                const bool finishing = done.load();
                pollfd ready = {socket, POLLIN, 0};
                ::poll(&ready, 1, finishing ? 0 : 20);
                journal_detail::drain(socket, collected);
                if (finishing) return;
            }
        });
        const int status = body();
        done = true;
        reader.join();
        for (size_t at = 0; at < collected.size();) {
            const ssize_t n = ::write(pipeFds[1], collected.data() + at, collected.size() - at);
            if (n <= 0) ::_exit(126);
            at += static_cast<size_t>(n);
        }
        ::_exit(status);
    }
    ::close(pipeFds[1]);
    std::string received;
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], block, sizeof block);
        if (n <= 0) break;
        received.append(block, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == kUnavailable) return run;
    run.available = true;
    run.status = WEXITSTATUS(status);
    for (size_t at = 0; at + 8 <= received.size();) {
        uint64_t length;
        std::memcpy(&length, received.data() + at, sizeof length);
        at += 8;
        JournalEntry entry;
        if (decodeJournalEntry(received.substr(at, length), entry))
            run.entries.push_back(entry);
        else
            ++run.malformed;
        at += length;
    }
    return run;
}

}  // namespace plexor_test
