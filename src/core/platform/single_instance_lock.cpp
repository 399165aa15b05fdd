/*
 * Keeps a second copy of the program from running by holding an exclusive flock on a lock file in
 * the temp directory. The descriptor stays open in m_fd, so the lock lasts until the destructor
 * closes it. The file records the time the lock was taken.
 */
#include "platform/single_instance_lock.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcSingleInstanceLock, "SingleInstanceLock")

SingleInstanceLock::SingleInstanceLock(QString directory)
    : m_path(directory.isEmpty() ? QString() : QDir(directory).filePath(QStringLiteral("tessaly.lock")))
{
}

SingleInstanceLock::~SingleInstanceLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QString SingleInstanceLock::defaultDirectory()
{
    const QByteArray tmp = qgetenv("TMPDIR");
    return tmp.isEmpty() ? QStringLiteral("/tmp") : QString::fromLocal8Bit(tmp);
}

bool SingleInstanceLock::acquire()
{
    if (m_path.isEmpty()) {
        qCWarning(lcSingleInstanceLock, "检查单例失败: 无法确定临时目录");
        // With no directory the check is skipped and the caller goes ahead.
        return true;
    }
    // Open without truncating: the running instance's file must stay as it wrote it.
    const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    const QByteArray now = QByteArray::number(QDateTime::currentMSecsSinceEpoch());
    // Truncation happens only after the lock is held, so a losing instance never touches the
    // running one's timestamp.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, now.constData(), size_t(now.size()), 0) != now.size()) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}
