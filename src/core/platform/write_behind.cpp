/*
 * Hands each written range to kernel writeback on Linux and queues it. When the queued bytes
 * exceed the window, it waits for the oldest ranges to reach disk and drops them from the page
 * cache.
 */
#include "platform/write_behind.h"

#if defined(Q_OS_LINUX)
#include <fcntl.h>
#endif

void WriteBehind::written(int fd, qint64 offset, qint64 length)
{
#if defined(Q_OS_LINUX)
    if (fd < 0 || length <= 0)
        return;
    // This starts writeback without waiting for it.
    sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
    std::deque<std::pair<qint64, qint64>> settled;
    {
        const std::lock_guard lock(m_mutex);
        m_ranges.emplace_back(offset, length);
        m_bytes += length;
        // For example, with a 16 MiB window and 4 MiB writes, the fifth write brings the total to
        // 20 MiB. The first range is popped, and the total falls to 16 MiB, which is no longer
        // above the window.
        while (m_bytes > m_window && !m_ranges.empty()) {
            settled.push_back(m_ranges.front());
            m_bytes -= m_ranges.front().second;
            m_ranges.pop_front();
        }
    }
    // Outside the lock: waiting for the disk must not hold up the other writers.
    for (const auto &[from, size] : settled) {
        sync_file_range(fd, from, size,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        posix_fadvise(fd, from, size, POSIX_FADV_DONTNEED);
    }
#else
    Q_UNUSED(fd);
    Q_UNUSED(offset);
    Q_UNUSED(length);
#endif
}
