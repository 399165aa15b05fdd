/*
 * Keeps the documents and temp base directories and derives fixed subdirectories from them.
 * sendDir and getSendFileDir return empty text until init has run, because init alone sets the
 * send path.
 */
#include "utils/path_manager.h"

#include <QDir>
#include <QStandardPaths>

PathManager::PathManager(const QString &documentsDir, const QString &tempDir)
    : m_documentsDir(documentsDir)
    , m_tempDir(tempDir)
{
}

PathManager &PathManager::instance()
{
    static PathManager manager(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation),
                               QStandardPaths::writableLocation(QStandardPaths::TempLocation));
    return manager;
}

void PathManager::init()
{
    if (m_initialized)
        return;
    // The flag is set before the directories are created, so a later call does not retry a failed
    // mkpath.
    m_initialized = true;
    m_sendFilePath = m_documentsDir + QStringLiteral("/send_files");
    QDir().mkpath(m_sendFilePath);
    QDir().mkpath(receiveDir());
    QDir().mkpath(tempDir());
}

QString PathManager::getSendFileDir(const QString &transferId) const
{
    // The id names one directory below the send directory, never a path.
    if (m_sendFilePath.isEmpty() || transferId.isEmpty() || transferId == QLatin1String(".")
        || transferId == QLatin1String("..") || transferId.contains(QLatin1Char('/'))
        || transferId.contains(QLatin1Char('\\')) || transferId.contains(QChar(0)))
        return {};
    // Created on every call; mkpath also succeeds when the directory already exists.
    const QString dir = m_sendFilePath + QLatin1Char('/') + transferId;
    QDir().mkpath(dir);
    return dir;
}
