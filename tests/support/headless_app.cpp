/*
 * Starts the application binary headless under a temporary home and drives it from tests. Standard
 * output is gathered into lines that waits consume in order, standard input takes commands, and
 * standard error is kept for failure messages. pair and rejoin combine a TestWsClient with that
 * output to take a device through first pairing or through a return with a signed challenge. Waits
 * run through TestWsClient::waitUntil, so clients keep being served meanwhile.
 */
#include "headless_app.h"

#include "test_ws_client.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>

HeadlessApp::HeadlessApp(const QTemporaryDir &home, quint16 port)
{
    QDir().mkpath(home.path() + QStringLiteral("/config/tessaly"));
    QDir().mkpath(home.path() + QStringLiteral("/tmp"));
    QFile preferences(home.path() + QStringLiteral("/config/tessaly/preferences.ini"));
    // The preferences file is written only if absent, so a home reused across starts keeps the
    // port of its first start; it also allows a single port attempt.
    if (!preferences.exists() && preferences.open(QIODevice::WriteOnly))
        preferences.write(QStringLiteral("[General]\nnetwork_initial_port=%1\nnetwork_max_port_attempts=1\n").arg(port).toUtf8());
    // HOME, XDG_CONFIG_HOME and TMPDIR are pointed into the temporary home, matching the folders
    // created above.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
    environment.insert(QStringLiteral("TMPDIR"), home.path() + QStringLiteral("/tmp"));
    process.setProcessEnvironment(environment);
    // Separate channels keep standard error out of the collected lines; logTail reads it on
    // demand.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [this] { readOutput(); });
    process.start(appPath(), {QStringLiteral("--headless")});
}

HeadlessApp::~HeadlessApp()
{
    // Handlers are cut first so killing the process cannot call readOutput while the object is
    // being destroyed.
    QObject::disconnect(&process, nullptr, nullptr, nullptr);
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
    }
}

QString HeadlessApp::appPath()
{
    // The TESSALY_APP environment variable overrides the built-in default path.
    return qEnvironmentVariable("TESSALY_APP", QStringLiteral(TESSALY_APP_DEFAULT));
}

void HeadlessApp::readOutput()
{
    // Only whole lines are taken; a partial line stays buffered until its newline arrives.
    while (process.canReadLine())
        m_lines.append(QString::fromUtf8(process.readLine()).trimmed());
}

QString HeadlessApp::waitForLine(const QRegularExpression &pattern, int timeoutMs)
{
    QString found;
    TestWsClient::waitUntil(
        [&] {
            readOutput();
            // m_taken also moves past lines that do not match, so a later wait never sees lines an
            // earlier one scanned; the matching line is consumed as well.
            for (; m_taken < m_lines.size(); ++m_taken) {
                if (pattern.match(m_lines[m_taken]).hasMatch()) {
                    found = m_lines[m_taken++];
                    return true;
                }
            }
            // An exited process ends the wait early with nothing found.
            return process.state() == QProcess::NotRunning;
        },
        timeoutMs);
    return found;
}

bool HeadlessApp::waitUntilListening(int timeoutMs)
{
    return !waitForLine(QRegularExpression(QStringLiteral("^Listening on ")), timeoutMs).isEmpty();
}

void HeadlessApp::command(const QString &line)
{
    // Each command is one line on standard input.
    process.write(line.toUtf8() + '\n');
}

namespace {

// Opens the connection, exchanges keys and introduces the device.
bool introduce(TestWsClient &client, quint16 port)
{
    // The device info travels in the connection path. The handshake then obtains the desktop's
    // keys before the device introduces itself by message.
    if (!client.open(port, TestWsClient::pathWithDeviceInfo(client.browserDeviceInfo())))
        return false;
    client.sendJson(client.handshakeMessage());
    const auto keys = client.waitForType(QStringLiteral("key_exchange"));
    if (!keys || !client.acceptDesktopKeys(*keys))
        return false;
    client.sendJson(client.deviceInfoMessage());
    return true;
}

} // namespace

bool HeadlessApp::rejoin(TestWsClient &client, quint16 port)
{
    using Json = TestWsClient::Json;
    if (!introduce(client, port))
        return false;
    const auto challenge = client.waitForType(QStringLiteral("trust_challenge"));
    // The challenge must be a string, since it is signed as text and echoed back unchanged.
    if (!challenge || !(*challenge)["challenge"].is_string())
        return false;
    client.sendJson(Json{{"type", "trust_response"},
                         {"challenge", (*challenge)["challenge"]},
                         {"signature", client.sign(QString::fromStdString((*challenge)["challenge"])).toStdString()}});
    // A device_info reply is taken as acceptance.
    return client.waitForType(QStringLiteral("device_info")).has_value();
}

bool HeadlessApp::pair(TestWsClient &client, quint16 port)
{
    using Json = TestWsClient::Json;
    if (!introduce(client, port))
        return false;
    const auto required = client.waitForType(QStringLiteral("verification_required"));
    // Both the client's verification_required and the printed code must arrive; the message is
    // awaited first.
    const QString line = waitForLine(QRegularExpression(QStringLiteral("^Pairing code: \\d{6}$")));
    if (!required || line.isEmpty())
        return false;
    // section(' ', 2) takes the third space-separated field, so "Pairing code: 123456" gives
    // "123456".
    client.sendJson(Json{{"type", "verification_code"},
                         {"code", line.section(QLatin1Char(' '), 2).toStdString()},
                         {"verificationId", (*required)["verificationId"]}});
    const auto response = client.waitForType(QStringLiteral("verification_response"));
    // Only a literal true in success counts.
    return response && (*response)["success"] == true;
}

QString HeadlessApp::logTail(qsizetype characters)
{
    // Standard error accumulates across calls, and only its last bytes are decoded and returned.
    m_log += process.readAllStandardError();
    return QString::fromUtf8(m_log.right(characters));
}
