#pragma once

#include <QByteArray>
#include <optional>

struct ByteRange
{
    qint64 start = 0;
    qint64 end = 0; // inclusive
    qint64 length() const { return end - start + 1; }
};

// The first "bytes=N-" or "bytes=N-M" in a Range value, when it lies within the file.
// Ranges that reach past the end are refused, not shortened.
std::optional<ByteRange> parseByteRange(const QByteArray &rangeHeader, qint64 fileLength);
