/*
 * Builds the file-transfer objects over one temporary directory with docs and tmp subfolders, all
 * sharing one context. Outgoing messages are recorded in sent and offered to onSend, and the book,
 * cipher and wake lock are the fixture's own members. The two transfer managers are built from the
 * context first, FileService on top of them, and the coordinator last on FileService, so each
 * exists before the next needs it.
 */
#include "files_transfer_fixture.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

FilesTransferFixture::FilesTransferFixture()
    : paths(dir.path() + QStringLiteral("/docs"), dir.path() + QStringLiteral("/tmp"))
{
    paths.init();
    const FileTransferContext context{
        [this](const QString &deviceId, const Json &message) -> std::optional<QString> {
            // Every message is recorded before the test's hook sees it, and every send returns an
            // empty optional.
            sent.emplace_back(deviceId, message);
            if (onSend)
                onSend(deviceId, message);
            return std::nullopt;
        },
        [] { return QStringLiteral("server_test"); },
        &book,
        &cipher,
        &wakeLock,
        dir.path() + QStringLiteral("/tmp"),
        dir.path() + QStringLiteral("/docs"),
        [this](const QString &id) { return paths.getSendFileDir(id); },
    };
    manager = std::make_unique<FileTransferManager>(context, config);
    // Addresses come from deviceAddresses; an unknown id gives no address.
    web = std::make_unique<WebTransferManager>(context, tokens, [this](const QString &deviceId) -> std::optional<QString> {
        if (deviceAddresses.contains(deviceId))
            return deviceAddresses.value(deviceId);
        return std::nullopt;
    });
    // FileService's device predicate answers from webDevices, so each test chooses per id.
    files = std::make_unique<FileService>(*manager, *web, [this](const QString &id) { return webDevices.contains(id); });
    coordinator = std::make_unique<FileTransferCoordinator>([] { return QStringLiteral("server_test"); }, context.sendToDevice,
                                                            *files);
}

// Defaulted here. Members are destroyed in reverse declaration order, so the coordinator and
// managers go before the temporary directory is removed.
FilesTransferFixture::~FilesTransferFixture() = default;

std::vector<FilesTransferFixture::Json> FilesTransferFixture::sentOfType(const std::string &type) const
{
    std::vector<Json> result;
    for (const auto &[device, message] : sent) {
        // A message without a type counts as the empty type.
        if (message.value("type", std::string()) == type)
            result.push_back(message);
    }
    return result;
}

std::vector<std::string> FilesTransferFixture::sentTypes() const
{
    std::vector<std::string> types;
    for (const auto &[device, message] : sent)
        types.push_back(message.value("type", std::string()));
    return types;
}

bool FilesTransferFixture::waitUntil(const std::function<bool()> &pred, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    // The predicate is checked before the clock, so a condition already true returns at once.
    // Between checks the event loop runs for 5 ms so timers and sockets make progress.
    while (!pred()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}
