/*
 * Accepts loopback connections on a free port, waits until a complete HTTP request head has
 * arrived, then wraps the socket in a WebSocketChannel and hands it to the callback only if the
 * upgrade succeeded.
 */
#include "channel_listener.h"

#include "services/web_server/http_head_parser.h"
#include "services/web_server/websocket_channel.h"

#include <QTcpSocket>

ChannelListener::ChannelListener(std::function<void(WebSocketChannel *)> accepted, QObject *parent)
    : QObject(parent)
    , m_accepted(std::move(accepted))
{
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection())
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readHead(socket); });
    });
}

void ChannelListener::readHead(QTcpSocket *socket)
{
    // Peeking one byte past the maximum lets the parser tell an oversized head from one still
    // arriving; nothing is consumed until the head is complete.
    const HttpHeadParser::Outcome head = HttpHeadParser::parse(socket->peek(HttpHeadParser::maxHeadSize + 1));
    if (head.kind != HttpHeadParser::Outcome::complete)
        return;
    // Detaches this handler so the channel alone reads the socket from now on, starting after the
    // skipped head.
    socket->disconnect(this);
    socket->skip(head.headLength);
    auto *channel = new WebSocketChannel(socket, head.request, this);
    if (channel->isValid())
        m_accepted(channel);
}
