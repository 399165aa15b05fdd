#pragma once

#include <QString>

// The application's working directories: outgoing files, the received-file library and
// scratch space.
class PathManager final
{
public:
    PathManager(const QString &documentsDir, const QString &tempDir);

    // Documents and temporary directories of the user (TMPDIR is honoured).
    static PathManager &instance();

    // Creates the directories; later calls do nothing.
    void init();

    QString sendDir() const { return m_sendFilePath; }
    QString receiveDir() const { return m_documentsDir + QStringLiteral("/receive_files"); }
    QString tempDir() const { return m_tempDir + QStringLiteral("/Temp"); }
    QString userTempDir() const { return m_tempDir; }
    QString getAppDirectory() const { return m_documentsDir; }

    // The per-transfer send directory, created when absent. Empty for an id that is not a
    // plain directory name.
    QString getSendFileDir(const QString &transferId) const;

private:
    QString m_documentsDir;
    QString m_tempDir;
    QString m_sendFilePath;
    bool m_initialized = false;
};
