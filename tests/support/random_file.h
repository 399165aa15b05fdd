#pragma once

#include <QString>

// Writes `size` random bytes to a new file, a megabyte at a time; false when it cannot.
bool writeRandomFile(const QString &path, qint64 size);
