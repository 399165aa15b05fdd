#pragma once

#include <QtGlobal>
#include <deque>
#include <mutex>
#include <utility>

// Streams a large file to disk without filling the page cache with it. Each range written
// is handed to writeback at once; once more than `window` bytes are in flight, the oldest
// ranges are waited for and dropped from the cache. A received file is not read again soon,
// and a cache full of its dirty pages makes every further page dearer and pushes out what
// the user is working with. Safe to call from several threads; a no-op where the system
// offers no such control.
class WriteBehind
{
public:
    explicit WriteBehind(qint64 window = qint64(16) * 1024 * 1024)
        : m_window(window)
    {
    }

    // Call after `length` bytes at `offset` were written through the descriptor `fd`.
    void written(int fd, qint64 offset, qint64 length);

private:
    const qint64 m_window;
    std::mutex m_mutex;
    std::deque<std::pair<qint64, qint64>> m_ranges; // offset, length
    qint64 m_bytes = 0;
};
