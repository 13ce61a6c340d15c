// plexor-log's follow mode.
#include "Follow.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "Options.h"
#include "logging/BinaryLock.h"

namespace plexorlog {
namespace {

constexpr int kLockProjectNumber = 11;

// The signal handler does nothing but set this flag, a store that is allowed inside a handler.
// follow() tests it once per round, so a round that has begun is finished before the loop ends.
volatile std::sig_atomic_t gStop = 0;
void onStop(int) {
    gStop = 1;
}

}  // namespace

// `offset` counts the bytes of the live file already read, and `known` holds how far each segment
// was read. Both move only after the reading they describe, so each round starts where the last
// one stopped.
int follow(const LiveFile &live, int64_t offset, std::map<std::string, int64_t> known,
           LineSplitter &lines, Printer &printer, Output &output, std::vector<char> &buffer) {
    std::signal(SIGINT, onStop);
    std::signal(SIGTERM, onStop);
    int fd = openForReading(live.path());
    tamber::BinaryLock lock;
    lock.setWaitBound(std::chrono::milliseconds(2000));
    bool attached = false;
    int idleRounds = 0;
    while (!gStop) {
        struct stat named, opened;
        if (fd >= 0 && ::stat(live.path().c_str(), &named) == 0 && ::fstat(fd, &opened) == 0 &&
            (named.st_ino != opened.st_ino || named.st_dev != opened.st_dev)) {
            // The path now names another file. What was still appended to the old one can be
            // reached only through this descriptor, so it is read to its end before the close.
            readFrom(fd, offset, -1, lines, buffer);
            ::close(fd);
            fd = -1;
        }
        if (fd < 0) {
            // The new file may not exist yet; `fd` then stays -1 and the next round tries again.
            fd = openForReading(live.path());
            offset = 0;
        }
        std::map<std::string, int64_t> now = segmentsOf(live);
        bool segmentGrew = false;
        for (const auto &entry : now) {
            auto was = known.find(entry.first);
            if (was == known.end() || entry.second > was->second) segmentGrew = true;
        }
        struct stat status;
        bool shrank = fd >= 0 && ::fstat(fd, &status) == 0 && status.st_size < offset;
        bool readAny = false;
        if (segmentGrew || shrank) {
            // A cut: wait until the cutting writer is done, then take what
            // it copied that was not read yet.
            if (!attached) attached = lock.create(live.path(), kLockProjectNumber);
            // When the lock cannot be attached or the wait runs out, `held` is false and the
            // reading goes on without it, so a stuck writer delays following but does not stop it.
            bool held = attached && lock.waitBounded() == tamber::LockWait::Acquired;
            // Listed again, since the sizes from before the wait may belong to a copy still under
            // way.
            now = segmentsOf(live);
            bool first = true;
            for (const auto &entry : now) {
                auto was = known.find(entry.first);
                int64_t from = was == known.end() ? 0 : was->second;
                if (entry.second <= from) continue;
                int segment = openForReading(live.folder + "/" + entry.first);
                if (segment < 0) continue;
                // The first grown segment starts with what was read already.
                int64_t skip = first ? offset : 0;
                // With 500 bytes of the live file read and a new segment of 800 bytes, `from` is 0
                // and `skip` is 500, so the last 300 bytes are read.
                if (from + skip < entry.second)
                    readFrom(segment, from + skip, entry.second - from - skip, lines, buffer);
                ::close(segment);
                first = false;
                readAny = true;
            }
            known = now;
            offset = 0;
            int64_t got = fd >= 0 ? readFrom(fd, 0, -1, lines, buffer) : 0;
            if (got > 0) {
                offset = got;
                readAny = true;
            }
            if (held) lock.release();
        } else if (fd >= 0) {
            int64_t got = readFrom(fd, offset, -1, lines, buffer);
            if (got > 0) {
                offset += got;
                readAny = true;
            }
        }
        if (readAny) {
            idleRounds = 0;
        } else if (++idleRounds == 2) {
            printer.flushPending();
        }
        output.flush();
        // Sleeping only after an idle round lets a backlog be read without pauses.
        if (!readAny) {
            printer.refreshThreads();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (fd >= 0) ::close(fd);
    printer.flushPending();
    output.flush();
    return kExitOk;
}

}  // namespace plexorlog
