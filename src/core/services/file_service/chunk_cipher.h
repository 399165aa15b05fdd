#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

// End-to-end sealing of chunk bytes for one device (its session box).
class ChunkCipher
{
public:
    struct Sealed
    {
        QString ciphertext;
        QString iv;
    };

    virtual ~ChunkCipher() = default;
    virtual QCoro::Task<std::optional<Sealed>> encryptBinaryData(const QString &deviceId, QByteArray bytes) = 0;
    // The Base64 texts as ASCII bytes, straight from the JSON message.
    virtual QCoro::Task<std::optional<QByteArray>> decryptBinaryData(const QString &deviceId, QByteArray ciphertext,
                                                                     QByteArray iv) = 0;
};
