// ReleaseFreeMemoryAfter on glibc: malloc_trim.
#include "utils/MemoryRelease.h"

#include <malloc.h>

namespace TamberUtils {

void ReleaseFreeMemoryAfter(size_t bytes) {
    if (bytes >= kReleaseAfterBytes) ::malloc_trim(0);
}

}  // namespace TamberUtils
