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
    virtual QCoro::Task<std::optional<QByteArray>> decryptBinaryData(const QString &deviceId, QString ciphertext,
                                                                     QString iv) = 0;
};
