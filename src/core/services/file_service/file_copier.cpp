/*
 * Copies a file in blocks as a coroutine, yielding to the event loop after each block. It creates
 * the destination folder, checks the cancel callback before each block, reports progress when the
 * whole percent changes, and deletes the partial destination on cancel or failure. A source
 * shorter than totalSize ends the loop early, and the copy still counts as copied.
 */
#include "services/file_service/file_copier.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <qcoro/qcorotimer.h>

Q_LOGGING_CATEGORY(lcFileCopier, "FileCopier")

QCoro::Task<FileCopier::Outcome> FileCopier::copy(QString source, QString destination, qint64 totalSize,
                                                  std::function<bool()> isCancelled,
                                                  std::function<void(double)> onProgress)
{
    QDir().mkpath(QFileInfo(destination).absolutePath());
    QFile in(source);
    QFile out(destination);
    auto discard = [&] {
        in.close();
        out.close();
        QFile::remove(destination);
    };
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qCWarning(lcFileCopier).noquote() << "文件复制失败:" << (in.isOpen() ? out.errorString() : in.errorString());
        discard();
        co_return Outcome::failed;
    }
    qint64 copied = 0;
    int lastPercent = -1;
    // A totalSize of zero or less skips the loop, which avoids the division below, and the empty
    // destination counts as copied.
    while (copied < totalSize) {
        if (isCancelled && isCancelled()) {
            discard();
            co_return Outcome::cancelled;
        }
        const QByteArray block = in.read(qMin(blockBytes, totalSize - copied));
        if (block.isEmpty())
            break; // the file shrank: the caller's size check tells
        if (out.write(block) != block.size()) {
            qCWarning(lcFileCopier).noquote() << "文件复制失败:" << out.errorString();
            discard();
            co_return Outcome::failed;
        }
        copied += block.size();
        // For example, 512 of 2048 bytes gives 25; progress fires only when this whole number
        // changes.
        const int percent = int(copied * 100 / totalSize);
        if (percent != lastPercent) {
            lastPercent = percent;
            qCDebug(lcFileCopier).noquote() << QStringLiteral("复制进度: %1% (%2 / %3)").arg(percent).arg(copied).arg(totalSize);
            if (onProgress)
                onProgress(double(copied) / double(totalSize));
        }
        // A zero-length sleep suspends until the event loop runs again, so other work can run
        // between blocks.
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    }
    if (!out.flush()) {
        qCWarning(lcFileCopier).noquote() << "文件复制失败:" << out.errorString();
        discard();
        co_return Outcome::failed;
    }
    co_return Outcome::copied;
}
