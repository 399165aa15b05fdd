#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

// One chunk of a file in memory, and the binary frame a device may send it in:
// 16 bytes of transfer id, a big-endian 32-bit chunk index, a big-endian 32-bit payload
// length, then exactly that many payload bytes.
struct FileChunk
{
    static constexpr qsizetype headerSize = 24;

    qint64 chunkIndex = 0;
    QByteArray data;
    QString transferId;
    // The frame a chunk was read from; `data` then points into it without owning the bytes.
    QByteArray frame;

    static bool validateFrame(const QByteArray &frame);
    // The chunk of a frame; nothing (and the reason in *error) for a malformed one.
    static std::optional<FileChunk> fromFrame(const QByteArray &frame, QString *error = nullptr);
    // The frame for a chunk; the device side of the exchange, used by test clients.
    static QByteArray toFrame(const QString &transferId, quint32 chunkIndex, const QByteArray &payload);
    static QByteArray frameHeader(const QString &transferId, quint32 chunkIndex, quint32 payloadSize);

    // Adler-32 of the bytes as 8 lower-case hex digits.
    static QString calculateChunkHash(QByteArrayView data);
    static QString generateTransferId();
    // Exactly 32 lower-case hex digits: the only ids allowed to name a directory.
    static bool isValidTransferId(const QString &transferId);
};
