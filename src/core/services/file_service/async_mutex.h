#pragma once

// moc reads the headers that include this one and trips over the standard library's
// concepts; it needs nothing from these.
#ifndef Q_MOC_RUN
#include <coroutine>
#include <deque>
#endif

// A lock for coroutines on the one event loop: a second locker waits (suspended) until the
// first releases it; waiters are resumed in arrival order from the event loop.
class AsyncMutex final
{
public:
    class Guard
    {
    public:
        explicit Guard(AsyncMutex *mutex = nullptr) : m_mutex(mutex) {}
        Guard(Guard &&other) noexcept : m_mutex(other.m_mutex) { other.m_mutex = nullptr; }
        Guard &operator=(Guard &&) = delete;
        Guard(const Guard &) = delete;
        ~Guard()
        {
            if (m_mutex)
                m_mutex->unlock();
        }

    private:
        AsyncMutex *m_mutex;
    };

    struct Awaiter
    {
        AsyncMutex &mutex;
        bool await_ready() noexcept
        {
            if (mutex.m_locked)
                return false;
            mutex.m_locked = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> handle) { mutex.m_waiters.push_back(handle); }
        Guard await_resume() noexcept { return Guard(&mutex); }
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex &) = delete;
    AsyncMutex &operator=(const AsyncMutex &) = delete;

    // co_await lock() yields a guard that releases the lock when it goes out of scope.
    Awaiter lock() { return Awaiter{*this}; }
    bool isLocked() const { return m_locked; }

private:
    void unlock();

    bool m_locked = false;
    std::deque<std::coroutine_handle<>> m_waiters;
};
