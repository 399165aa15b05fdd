#pragma once

#include <QString>
#include <functional>
#include <qcoro/qcorotask.h>

// Copies a file in 1 MiB blocks, yielding to the event loop after each block, checking for
// cancellation before each and reporting progress once per whole percent. A cancelled or
// failed copy leaves no destination file behind.
namespace FileCopier {

enum class Outcome { copied, cancelled, failed };

inline constexpr qint64 blockBytes = 1048576;

QCoro::Task<Outcome> copy(QString source, QString destination, qint64 totalSize, std::function<bool()> isCancelled,
                          std::function<void(double fraction)> onProgress);

} // namespace FileCopier
