#pragma once

#include <QString>

// Facts about a file derived from its name's extension.
namespace FileTools {

// The lower-case text after the last "." (the whole name when there is none).
QString extensionOf(const QString &fileName);
QString getContentType(const QString &fileName);
bool isImage(const QString &fileName);
bool isVideo(const QString &fileName);

} // namespace FileTools
