// A host record placed at the end of a readable page, the next page
// unreadable: a read of one byte past the record faults.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "plexor/plexor.h"

namespace plexor_test {

// A record of `size` bytes, a copy of the first `size` bytes of `fields`,
// placed so that it ends where a page that cannot be read begins: reading
// one byte past the record faults.
class RecordAtPageEnd {
public:
    RecordAtPageEnd(const MessageStruct &fields, size_t size)
        : mPage(static_cast<size_t>(::sysconf(_SC_PAGESIZE))) {
        void *pages =
            ::mmap(nullptr, 2 * mPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) return;
        mPages = static_cast<unsigned char *>(pages);
        if (::mprotect(mPages + mPage, mPage, PROT_NONE) != 0) return;
        unsigned char *start = mPages + mPage - size;
        std::memcpy(start, &fields, size);
        mRecord = reinterpret_cast<MessageStruct *>(start);
    }
    ~RecordAtPageEnd() {
        if (mPages != nullptr) ::munmap(mPages, 2 * mPage);
    }
    RecordAtPageEnd(const RecordAtPageEnd &) = delete;
    RecordAtPageEnd &operator=(const RecordAtPageEnd &) = delete;

    // Null when the pages could not be set up.
    MessageStruct *get() const { return mRecord; }

private:
    size_t mPage;
    unsigned char *mPages = nullptr;
    MessageStruct *mRecord = nullptr;
};

// A record of version 1 (or less) ends after mainThread, padded to pointer
// alignment as a C compiler lays it out: requestID and isMsgExternal lie past
// its end.
constexpr size_t kVersionOneRecordSize = offsetof(MessageStruct, requestID);

}  // namespace plexor_test
