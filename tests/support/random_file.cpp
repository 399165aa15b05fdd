/*
 * Fills a file with random bytes, one megabyte block at a time.
 */
#include "random_file.h"

#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>

bool writeRandomFile(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    for (qint64 written = 0; written < size; written += block.size()) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        // Only the final block is cut: 2.5 MiB writes 1, 1 and then 0.5 MiB, while size 0 writes
        // nothing and still returns true.
        const qint64 length = qMin<qint64>(block.size(), size - written);
        if (file.write(block.constData(), length) != length)
            return false;
    }
    return true;
}
