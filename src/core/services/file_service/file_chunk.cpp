/*
 * Reads and writes the chunk frame with its 24-byte header, and supplies transfer ids and chunk
 * checksums. fromFrame checks the length against the header's payload length, turns the 16 id
 * bytes into 32 hex digits, and exposes the payload without copying; frameHeader and toFrame build
 * the same layout in reverse.
 */
#include "services/file_service/file_chunk.h"

#include "utils/adler32.h"

#include <QUuid>
#include <QtEndian>

bool FileChunk::validateFrame(const QByteArray &frame)
{
    if (frame.size() < headerSize)
        return false;
    const quint32 payloadLength = qFromBigEndian<quint32>(frame.constData() + 20);
    // Widened to 64 bits so a huge declared length cannot wrap; for example, a 1024-byte payload
    // needs a 1048-byte frame.
    return qint64(frame.size()) == qint64(headerSize) + qint64(payloadLength);
}

std::optional<FileChunk> FileChunk::fromFrame(const QByteArray &frame, QString *error)
{
    if (frame.size() < headerSize) {
        if (error)
            *error = QStringLiteral("无效的帧格式：长度小于头部大小");
        return std::nullopt;
    }
    const quint32 index = qFromBigEndian<quint32>(frame.constData() + 16);
    const quint32 payloadLength = qFromBigEndian<quint32>(frame.constData() + 20);
    const qint64 expected = qint64(headerSize) + qint64(payloadLength);
    if (expected != frame.size()) {
        if (error)
            *error = QStringLiteral("帧大小不匹配：期望 %1，实际 %2").arg(expected).arg(frame.size());
        return std::nullopt;
    }
    FileChunk chunk;
    // Any 16 bytes become 32 lower-case hex digits, which pass isValidTransferId.
    chunk.transferId = QString::fromLatin1(frame.left(16).toHex());
    chunk.chunkIndex = qint64(index);
    // The payload is read in place: the chunk keeps the frame, and its data points into it.
    chunk.frame = frame;
    // data covers the frame minus its 24 header bytes and stays valid only while the chunk's frame
    // holds them.
    chunk.data = QByteArray::fromRawData(chunk.frame.constData() + headerSize, frame.size() - headerSize);
    return chunk;
}

QByteArray FileChunk::frameHeader(const QString &transferId, quint32 chunkIndex, quint32 payloadSize)
{
    // The id's hex is decoded to bytes, then padded with zeros or cut to exactly 16, so a short id
    // still yields a 24-byte header.
    QByteArray header = QByteArray::fromHex(transferId.toLatin1()).leftJustified(16, '\0', true);
    char numbers[8];
    qToBigEndian<quint32>(chunkIndex, numbers);
    qToBigEndian<quint32>(payloadSize, numbers + 4);
    header.append(numbers, 8);
    return header;
}

QByteArray FileChunk::toFrame(const QString &transferId, quint32 chunkIndex, const QByteArray &payload)
{
    return frameHeader(transferId, chunkIndex, quint32(payload.size())) + payload;
}

QString FileChunk::calculateChunkHash(QByteArrayView data)
{
    // Zero-padded, so a checksum of 0x1a2b gives "00001a2b".
    return QStringLiteral("%1").arg(qulonglong(adler32(data)), 8, 16, QLatin1Char('0'));
}

QString FileChunk::generateTransferId()
{
    // Id128 gives 32 hex digits without dashes or braces.
    return QUuid::createUuid().toString(QUuid::Id128);
}

bool FileChunk::isValidTransferId(const QString &transferId)
{
    if (transferId.size() != 32)
        return false;
    for (const QChar c : transferId) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}
