#include "platform/allocator_tuning.h"

#include <cstdlib> // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void tuneAllocatorForLargeBuffers()
{
#if defined(__GLIBC__)
    constexpr int MiB = 1024 * 1024;
    // Buffers up to 16 MiB (a sealed 5 MiB chunk is about 9 MiB of text) come from the heap,
    // and up to 64 MiB of free heap stays with the process before it is trimmed.
    mallopt(M_MMAP_THRESHOLD, 16 * MiB);
    mallopt(M_TRIM_THRESHOLD, 64 * MiB);
    mallopt(M_TOP_PAD, 8 * MiB);
#endif
}
