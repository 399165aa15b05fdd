/*
 * Builds the file-transfer objects as function-local statics and wires them to the server and
 * dispatcher. Order matters: the web manager is built from the manager's context, FileService
 * needs both managers, and the coordinator needs FileService. The statics are constructed on the
 * first call only. Lambdas can use them without capturing because they have static storage.
 */
#include "services/file_transfer_wiring.h"

#include "services/crypto_service.h"
#include "services/file_service.h"
#include "services/file_service/crypto_chunk_cipher.h"
#include "services/file_service/file_transfer_config.h"
#include "services/file_service/file_transfer_manager.h"
#include "services/file_service/web_transfer_manager.h"
#include "services/download_token_manager.h"
#include "services/message_store_service.h"
#include "services/message_store_transfer_book.h"
#include "services/web_server/device_manager_service.h"
#include "services/web_server/file_transfer_coordinator.h"
#include "services/web_server/message_handler_service.h"
#include "services/web_server/websocket_connection_manager.h"
#include "services/web_server_service.h"
#include "platform/wake_lock.h"
#include "utils/path_manager.h"

void attachFileTransfers(WebServerService &server, MessageHandlerService &dispatcher)
{
    // Reads the device id on each call, so a later change of id is picked up.
    const auto ownId = [&server] { return server.getDeviceId(); };
    const auto send = [&dispatcher](const QString &deviceId, const nlohmann::ordered_json &message) {
        return dispatcher.sendToDevice(deviceId, message);
    };
    PathManager &paths = PathManager::instance();
    // PathManager is initialised before its directories are read for the context below.
    paths.init();

    // The book records transfer messages in the process-wide message store, so transfer progress
    // shows up in the conversations.
    static MessageStoreTransferBook book(MessageStoreService::instance());
    static CryptoChunkCipher cipher(CryptoService::instance());
    static FileTransferManager manager(
        FileTransferContext{send, ownId, &book, &cipher, &WakeLock::instance(), paths.userTempDir(),
                            paths.getAppDirectory(), [&paths](const QString &id) { return paths.getSendFileDir(id); }},
        FileTransferConfig::instance());
    FileTransferManager::setInstance(&manager);

    // A download token is bound to the address the device is connected from.
    static WebTransferManager web(manager.context(), DownloadTokenManager::instance(), [](const QString &deviceId) {
        const auto device = DeviceManagerService::instance().getDeviceInfo(deviceId);
        return device && !device->ip.isEmpty() ? std::optional<QString>(device->ip) : std::nullopt;
    });
    static FileService files(manager, web, [](const QString &deviceId) {
        const auto device = DeviceManagerService::instance().getDeviceInfo(deviceId);
        // A device counts as a web device if its id starts with "web_" or its record says so. The
        // prefix check works even for devices that have no record.
        return deviceId.startsWith(QLatin1String("web_")) || (device && device->isWebDevice);
    });
    FileService::setInstance(&files);

    static FileTransferCoordinator coordinator(ownId, send, files);
    dispatcher.setFileTransfers(&coordinator);
    // When the connection manager reports a departed device, that device's active transfers are
    // cancelled.
    server.connectionManager().setTransferCanceller(
        [](const QString &deviceId) { coordinator.cancelActiveTransfersForDevice(deviceId); });
    // The manager is the context object, so the connection is removed if the manager is destroyed.
    QObject::connect(&dispatcher, &MessageHandlerService::messages, &manager,
                     [](const nlohmann::ordered_json &message) { manager.handleIncomingMessage(message); });
}
