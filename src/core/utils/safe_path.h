#pragma once

#include <QString>
#include <optional>

namespace SafePath {

// The existing regular file that relativeName names inside root, or nothing when the name
// would leave root by any means: ".." segments, absolute or drive paths, backslashes, NUL
// characters, or symbolic links that point outside.
std::optional<QString> resolveFileInside(const QString &root, const QString &relativeName);

} // namespace SafePath
