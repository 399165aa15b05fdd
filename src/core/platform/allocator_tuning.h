#pragma once

// Keeps the C allocator from handing megabyte buffers back to the kernel after every chunk.
// Every file chunk allocates and frees a few buffers of a megabyte or more; with the default
// dynamic thresholds glibc returns them to the kernel and takes them back page fault by page
// fault, which costs more than the chunk's own work. Freed memory is kept up to a bound and
// reused instead. A no-op on other C libraries.
void tuneAllocatorForLargeBuffers();
