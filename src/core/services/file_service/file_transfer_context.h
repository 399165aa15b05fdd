#pragma once

#include <QString>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

class ChunkCipher;
class TransferMessageBook;
class WakeLock;

// What the transfer machinery needs from the rest of the application, handed in so a test
// builds it on its own directories with its own peers.
struct FileTransferContext
{
    // Sends one application message, sealed, to a device; the failure text, or nothing.
    using SendToDevice = std::function<std::optional<QString>(const QString &deviceId, const nlohmann::ordered_json &message)>;

    SendToDevice sendToDevice;
    std::function<QString()> ownDeviceId;
    TransferMessageBook *messages = nullptr;
    ChunkCipher *cipher = nullptr;
    WakeLock *wakeLock = nullptr;
    QString tempRoot;      // the "transfers" directory goes below it
    QString documentsRoot; // received files go to its "Documents" sub-directory
    // The per-transfer send directory (created when absent); empty for an unusable id.
    std::function<QString(const QString &transferId)> sendFileDir;
};
