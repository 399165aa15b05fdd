#pragma once

#include <QTcpServer>
#include <functional>

class QTcpSocket;
class WebSocketChannel;

// A loopback listener that upgrades every connection to a WebSocketChannel and hands each
// accepted channel over, for tests and benchmarks of the server side without the rest of
// the application. Refused upgrades are answered and never handed over.
class ChannelListener final : public QObject
{
public:
    explicit ChannelListener(std::function<void(WebSocketChannel *)> accepted, QObject *parent = nullptr);

    bool isListening() const { return m_server.isListening(); }
    quint16 port() const { return m_server.serverPort(); }

private:
    void readHead(QTcpSocket *socket);

    QTcpServer m_server;
    std::function<void(WebSocketChannel *)> m_accepted;
};
