/*
 * Turns a name relative to a root directory into the canonical path of an existing regular file
 * under that root. The name is first refused by its text alone, then by where its canonical path,
 * with symbolic links followed, really lies.
 */
#include "utils/safe_path.h"

#include <QDir>
#include <QFileInfo>

std::optional<QString> SafePath::resolveFileInside(const QString &root, const QString &relativeName)
{
    if (relativeName.isEmpty() || QDir::isAbsolutePath(relativeName) || relativeName.contains(QLatin1Char('\\'))
        || relativeName.contains(QChar(0)))
        return std::nullopt;
    for (const QString &segment : relativeName.split(QLatin1Char('/'))) {
        if (segment == QLatin1String(".."))
            return std::nullopt;
    }
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    if (canonicalRoot.isEmpty())
        return std::nullopt;
    const QFileInfo file(QDir(canonicalRoot).filePath(relativeName));
    const QString canonicalFile = file.canonicalFilePath(); // resolves links; empty when absent
    // The added slash keeps a sibling such as /srv/rootx from passing for /srv/root, and it also
    // refuses the root itself.
    if (canonicalFile.isEmpty() || !canonicalFile.startsWith(canonicalRoot + QLatin1Char('/')))
        return std::nullopt;
    if (!QFileInfo(canonicalFile).isFile())
        return std::nullopt;
    return canonicalFile;
}
