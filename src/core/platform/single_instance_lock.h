#pragma once

#include <QString>

// Keeps a second copy of the application from running: the first process holds an
// exclusive lock on "tessaly.lock" in the temporary directory for its whole life.
class SingleInstanceLock final
{
public:
    explicit SingleInstanceLock(QString directory);
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock &) = delete;
    SingleInstanceLock &operator=(const SingleInstanceLock &) = delete;

    // The temporary directory: TMPDIR, else /tmp (TEMP on Windows).
    static QString defaultDirectory();

    // True when this process now holds the lock, or when the lock file cannot even be
    // formed; false when another process holds it.
    bool acquire();
    QString path() const { return m_path; }

private:
    QString m_path;
    int m_fd = -1;
};
