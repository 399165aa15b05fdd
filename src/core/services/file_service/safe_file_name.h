#pragma once

#include <QString>

// Reduces a file name that came from another device to one plain name that stays inside
// whatever directory it is put in: no directory part, no control characters, no name that
// means "here" or "up", and short enough for any file system once a suffix is added.
namespace SafeFileName {

inline constexpr int maxUtf8Bytes = 200;

QString fromDevice(const QString &name);

} // namespace SafeFileName
