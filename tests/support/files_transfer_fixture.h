#pragma once

#include "files_cipher.h"
#include "files_fakes.h"
#include "services/download_token_manager.h"
#include "services/file_service.h"
#include "services/file_service/file_transfer_manager.h"
#include "services/file_service/memory_transfer_message_book.h"
#include "services/file_service/web_transfer_manager.h"
#include "services/web_server/file_transfer_coordinator.h"
#include "utils/path_manager.h"

#include <QTemporaryDir>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

// The whole file-transfer graph on temporary directories: what the desktop sends to devices
// is collected in `sent` (and offered to `onSend`, which may play the device's part).
class FilesTransferFixture
{
public:
    using Json = nlohmann::ordered_json;

    FilesTransferFixture();
    ~FilesTransferFixture();

    // Messages sent to deviceId with the given type, in order.
    std::vector<Json> sentOfType(const std::string &type) const;
    std::vector<std::string> sentTypes() const;
    // Runs the event loop until pred holds or timeoutMs passes.
    static bool waitUntil(const std::function<bool()> &pred, int timeoutMs = 10000);

    QTemporaryDir dir;
    PathManager paths;
    FakeWakeLock wakeLock;
    SecretBoxTestCipher cipher;
    MemoryTransferMessageBook book;
    FileTransferConfig config;
    DownloadTokenManager tokens;
    std::vector<std::pair<QString, Json>> sent;
    std::function<void(const QString &deviceId, const Json &message)> onSend;
    QSet<QString> webDevices;
    QHash<QString, QString> deviceAddresses;
    std::unique_ptr<FileTransferManager> manager;
    std::unique_ptr<WebTransferManager> web;
    std::unique_ptr<FileService> files;
    std::unique_ptr<FileTransferCoordinator> coordinator;
};
