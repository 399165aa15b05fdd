/*
 * Gives each server test its own preferences file, fake network, one-port range and helpers for
 * talking raw HTTP to the listener. The environment writes the port settings into its store and
 * then reinitializes the NetworkConfig singleton from it, so the server that follows sees exactly
 * those values.
 */
#include "server_test_environment.h"

#include "config/network_config.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

QCoro::Task<QStringList> FakeDefaultRoute::defaultRouteAddresses()
{
    // A copy: g++ 12 moves from a member named in co_return.
    QStringList copy = addresses;
    co_return copy;
}

quint16 findFreePort()
{
    QTcpServer probe;
    // Port 0 lets the system choose; the port is released again when the probe goes out of scope.
    probe.listen(QHostAddress::AnyIPv4, 0);
    return probe.serverPort();
}

ServerTestEnvironment::ServerTestEnvironment()
    : store(m_dir.path() + QStringLiteral("/config/preferences.ini"))
    , settings(store, QStringLiteral("en_US"))
    , network(interfaces, defaultRoute)
    , m_initialPort(findFreePort())
{
    interfaces.list = {{QStringLiteral("eth0"), {QStringLiteral("192.168.1.20")}}};
    // With the range starting at the free port and only one attempt allowed, the server binds that
    // port or fails.
    store.setInt(QStringLiteral("network_initial_port"), m_initialPort);
    store.setInt(QStringLiteral("network_max_port_attempts"), 1);
    // The singleton is reset first, so initialize reads this environment's store rather than
    // keeping an earlier test's values.
    NetworkConfig::resetInstanceForTests();
    NetworkConfig::initialize(store);
}

ServerTestEnvironment::~ServerTestEnvironment()
{
    NetworkConfig::resetInstanceForTests();
}

QByteArray exchangeRaw(quint16 port, const QByteArray &request, int timeoutMs, bool *closedByPeer)
{
    QTcpSocket socket;
    QByteArray received;
    QEventLoop loop;
    bool closed = false;
    // The request is written only once the connection is up.
    QObject::connect(&socket, &QTcpSocket::connected, &loop, [&] { socket.write(request); });
    QObject::connect(&socket, &QTcpSocket::readyRead, &loop, [&] { received += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, &loop, [&] {
        closed = true;
        loop.quit();
    });
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &loop, [&] {
        received += socket.readAll();
        // A reset by the server counts as closed by the peer; other errors only end the wait.
        closed = closed || socket.error() == QAbstractSocket::RemoteHostClosedError;
        loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    socket.connectToHost(QHostAddress::LocalHost, port);
    loop.exec();
    // Picks up bytes that were still buffered when the loop ended.
    received += socket.readAll();
    if (closedByPeer)
        *closedByPeer = closed;
    return received;
}

QByteArray RawResponse::header(const QByteArray &lowerCaseName) const
{
    for (const auto &[name, value] : headers) {
        if (name == lowerCaseName)
            return value;
    }
    return {};
}

RawResponse parseRawResponse(const QByteArray &bytes)
{
    RawResponse response;
    const qsizetype end = bytes.indexOf("\r\n\r\n");
    // Without a complete header block, the default response (status 0, no headers, empty body) is
    // returned.
    if (end < 0)
        return response;
    const QList<QByteArray> lines = bytes.left(end).split('\n');
    // The status is the second word of the first line: "HTTP/1.1 404 Not Found" gives 404. Lines
    // split on '\n' keep a trailing '\r', which trimmed removes.
    response.status = lines.value(0).split(' ').value(1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        // Lines without a colon, or starting with one, are skipped.
        if (colon > 0)
            response.headers.append({lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed()});
    }
    response.body = bytes.mid(end + 4);
    return response;
}

RawResponse httpGet(quint16 port, const QByteArray &target, const QList<QByteArray> &extraHeaderLines,
                    const QByteArray &method)
{
    // The method can be changed despite the name; the Host header is always 127.0.0.1.
    QByteArray request = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const QByteArray &line : extraHeaderLines)
        request += line + "\r\n";
    request += "\r\n";
    return parseRawResponse(exchangeRaw(port, request));
}
