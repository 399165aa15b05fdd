/*
 * Runs the application without a window, driven from the terminal. Incoming texts, the listening
 * address with its QR code, pairing codes and waiting devices are printed to stdout, each line
 * flushed. The runner stands in as the verification dialog's presenter. Lines read from stdin
 * become the commands quit, reject, devices, text and file. SIGINT and SIGTERM are turned into
 * bytes on a socket pair, so shutdown runs on the event loop; shutdown stops the server, disposes
 * it and then quits the application.
 */
#include "headless_runner.h"
#include "transfer_printer.h"

#include "services/file_service.h"

#include "models/message_model.h"
#include "services/message_store_service.h"
#include "services/verification_dialog_service.h"
#include "services/web_server/device_manager_service.h"
#include "services/web_server/websocket_connection_manager.h"
#include "services/web_server_service.h"
#include "utils/terminal_qr.h"

#include <QCoreApplication>
#include <algorithm>
#include <QLoggingCategory>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcHeadlessRunner, "HeadlessRunner")

namespace {

// File scope because a signal handler receives no context. The handler writes into end 0, and end
// 1 is watched by the signal notifier.
int s_signalPipe[2] = {-1, -1};

// Does nothing but write() one byte, a call that may be made from a signal handler. All real work
// happens later in onSignal on the event loop. A failed write is ignored.
void onUnixSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(s_signalPipe[0], &byte, 1);
}

// Flushes after every line so that a process reading a pipe sees each line at once rather than
// when a buffer fills.
void printLine(const QString &text)
{
    std::fputs(text.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

HeadlessRunner::HeadlessRunner(WebServerService &server, VerificationDialogService &dialog, QObject *parent)
    : QObject(parent)
    , m_server(server)
    , m_dialog(dialog)
{
    // Registers this object as the dialog's presenter; the destructor clears it again.
    m_dialog.setPresenter(this);
    // Prints only messages of type "text" whose content is a string. If senderId is missing or is
    // not a string, the sender is shown as "web_device_browser".
    connect(&server, &WebServerService::messages, this, [](const nlohmann::ordered_json &message) {
        if (message.value("type", std::string()) != "text" || !message.value("content", nlohmann::ordered_json()).is_string())
            return;
        const std::string sender = message.value("senderId", nlohmann::ordered_json()).is_string()
            ? message["senderId"].get<std::string>()
            : std::string("web_device_browser");
        printLine(QStringLiteral("Text from %1: %2")
                      .arg(QString::fromStdString(sender), QString::fromStdString(message["content"].get<std::string>())));
    });
    // Gets the message store, a function that returns the server's own id when called, and
    // printLine as its output.
    m_transfers = std::make_unique<TransferPrinter>(
        MessageStoreService::instance(), [&server] { return server.getDeviceId(); }, printLine);
    connect(&server, &WebServerService::serverStateChanged, this, [this](ServerState state) {
        // Prints only once the server is running and has an IP. The same URL is printed as text
        // and then as a terminal QR code.
        if (state == ServerState::running && m_server.serverIp()) {
            const QString address = QStringLiteral("http://%1:%2").arg(*m_server.serverIp()).arg(m_server.port());
            printLine(QStringLiteral("Listening on ") + address);
            printLine(renderTerminalQr(address));
        }
    });

    m_stdinNotifier = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    connect(m_stdinNotifier.get(), &QSocketNotifier::activated, this, &HeadlessRunner::onStdinReadable);

    // Signals arrive on a socket pair, so the stop runs on the event loop like any command.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, s_signalPipe) == 0) {
        m_signalNotifier = std::make_unique<QSocketNotifier>(s_signalPipe[1], QSocketNotifier::Read);
        connect(m_signalNotifier.get(), &QSocketNotifier::activated, this, &HeadlessRunner::onSignal);
        // The handlers are installed only when the socket pair was created; otherwise the signals
        // keep their default action.
        std::signal(SIGINT, onUnixSignal);
        std::signal(SIGTERM, onUnixSignal);
    }
}

// Clearing the presenter keeps the dialog from calling this object after it is destroyed, and
// default signal handling is restored.
HeadlessRunner::~HeadlessRunner()
{
    m_dialog.setPresenter(nullptr);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

// Reads the byte so the notifier does not fire again for it. A second signal calls shutdown again,
// but the m_shuttingDown guard makes that call return at once.
void HeadlessRunner::onSignal()
{
    char byte = 0;
    [[maybe_unused]] const auto got = ::read(s_signalPipe[1], &byte, 1);
    qCInfo(lcHeadlessRunner, "收到终止信号，正在停止");
    shutdown();
}

// Reads at most 4096 bytes per wakeup and keeps any unfinished line in m_pending. For example,
// input "devices\nqu" runs devices and holds "qu" until the rest of that line and its newline
// arrive.
void HeadlessRunner::onStdinReadable()
{
    char buffer[4096];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0) {
        // End of input: keep serving; only "quit" or a signal ends the runner.
        m_stdinNotifier->setEnabled(false);
        return;
    }
    m_pending.append(buffer, got);
    qsizetype newline;
    while ((newline = m_pending.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(m_pending.left(newline)).trimmed();
        m_pending.remove(0, newline + 1);
        if (!line.isEmpty())
            handleCommand(line);
    }
}

void HeadlessRunner::handleCommand(const QString &line)
{
    // The first blank-separated word selects the command. Everything after it is split per command
    // below.
    const QString command = line.section(QLatin1Char(' '), 0, 0);
    if (command == QLatin1String("quit")) {
        shutdown();
        return;
    }
    if (command == QLatin1String("reject")) {
        m_dialog.reject();
        return;
    }
    if (command == QLatin1String("devices")) {
        printDevices();
        return;
    }
    if (command == QLatin1String("text")) {
        // The second word is the device id and the rest of the line is the text, so "text d1 hello
        // world" sends "hello world" to d1.
        sendText(line.section(QLatin1Char(' '), 1, 1), line.section(QLatin1Char(' '), 2));
        return;
    }
    if (command == QLatin1String("file")) {
        // The path is the rest of the line: it may hold blanks.
        sendFile(line.section(QLatin1Char(' '), 1, 1), line.section(QLatin1Char(' '), 2));
        return;
    }
    printLine(QStringLiteral("Unknown command: ") + command);
}

// handleCommand does not await this task, so further stdin commands are handled while the file is
// sent. An empty error string means success.
QCoro::Task<> HeadlessRunner::sendFile(QString deviceId, QString path)
{
    printLine(QStringLiteral("Sending file to %1: %2").arg(deviceId, path));
    const QString error = co_await FileService::instance().sendFile(path, deviceId);
    if (error.isEmpty())
        printLine(QStringLiteral("File offered to %1: %2").arg(deviceId, path));
    else
        printLine(QStringLiteral("File failed for %1: %2").arg(deviceId, error));
}

// The guard makes a quit command followed by a signal, or two signals, stop only once. The server
// is stopped before it is disposed, and the application quits last.
QCoro::Task<> HeadlessRunner::shutdown()
{
    if (m_shuttingDown)
        co_return;
    m_shuttingDown = true;
    co_await m_server.stop();
    m_server.dispose();
    QCoreApplication::quit();
}

void HeadlessRunner::showVerificationDialog(const QString &code, int, const QList<VerificationRequest> &devices)
{
    // The person at the terminal reads the code here; it never goes to the log.
    printLine(QStringLiteral("Pairing code: ") + code);
    printWaitingDevices(devices);
}

// Left empty: the terminal shows no count of pending connections.
void HeadlessRunner::updatePendingConnectionsCount(int)
{
}

void HeadlessRunner::updatePendingDevices(const QList<VerificationRequest> &devices)
{
    printWaitingDevices(devices);
}

void HeadlessRunner::closeVerificationDialog()
{
    printLine(QStringLiteral("Pairing closed"));
}

void HeadlessRunner::printWaitingDevices(const QList<VerificationRequest> &devices)
{
    // One line per device: its icon, its name and, when known, " (IP: address)".
    for (const VerificationRequest &request : devices) {
        printLine(QStringLiteral("Waiting: %1 %2%3")
                      .arg(request.deviceIcon(), request.deviceName(),
                           request.ipAddress ? QStringLiteral(" (IP: %1)").arg(*request.ipAddress) : QString()));
    }
}

void HeadlessRunner::printDevices()
{
    // A device counts as online when the connection manager holds at least one connection for its
    // id.
    const QList<DeviceModel> devices = m_server.deviceManager().allDevices();
    if (devices.isEmpty())
        printLine(QStringLiteral("No devices"));
    for (const DeviceModel &device : devices) {
        const auto sockets = m_server.connectionManager().getDeviceConnections(device.id);
        const bool online = sockets && !sockets->isEmpty();
        printLine(QStringLiteral("%1\t%2\t%3\t%4")
                      .arg(device.id, device.label(), online ? QStringLiteral("online") : QStringLiteral("offline"),
                           device.isValidated ? QStringLiteral("validated") : QStringLiteral("not validated")));
    }
}

void HeadlessRunner::sendText(const QString &deviceId, const QString &text)
{
    if (deviceId.isEmpty() || text.isEmpty()) {
        printLine(QStringLiteral("Usage: text {deviceId} {text}"));
        return;
    }
    // The device must be known to the connection manager; otherwise nothing is stored or sent.
    if (!m_server.connectionManager().getDeviceInfo(deviceId)) {
        printLine(QStringLiteral("Unknown device: ") + deviceId);
        return;
    }
    // Stored first, as the transfer screen does, so the conversation holds what was sent.
    MessageModel message = MessageModel::createTextMessage(text, deviceId, m_server.getDeviceId());
    // Ids are milliseconds; two commands within one millisecond would share one, and the
    // browser keeps only the first message of an id.
    const qint64 stamp = std::max(message.id.toLongLong(), m_lastTextId + 1);
    // For example, a last id of 5000 and a new id of 5000 give 5001, while a new id of 6000 stays
    // 6000.
    m_lastTextId = stamp;
    message.id = QString::number(stamp);
    // The message is kept in the store even if the send below fails.
    MessageStoreService::instance().addMessage(message);
    // sendToDevice returns an error text on failure and nothing on success.
    if (const std::optional<QString> error = m_server.sendToDevice(deviceId, message.toJson()))
        printLine(QStringLiteral("Text not sent: ") + *error);
    else
        printLine(QStringLiteral("Text sent to ") + deviceId);
}
