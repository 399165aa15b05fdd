#pragma once

#include "services/web_server/http_request.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QUrl>
#include <QWebSocketProtocol>

class QTcpSocket;

// The server side of one WebSocket connection on a socket whose upgrade request was read.
// Frames are read straight into the message being assembled and unmasked a word at a time,
// and text messages are handed over as the UTF-8 bytes they arrived as: file chunks are
// megabytes of text, and every extra pass over them shows in the upload rate.
class WebSocketChannel final : public QObject
{
    Q_OBJECT

public:
    // Answers the upgrade (101, or 400/426 when the request is not one this server speaks)
    // and takes the socket over. Check isValid() before use.
    WebSocketChannel(QTcpSocket *socket, const HttpRequest &request, QObject *parent = nullptr);
    ~WebSocketChannel() override;

    bool isValid() const { return m_valid; }
    QAbstractSocket::SocketState state() const;
    QHostAddress peerAddress() const { return m_peerAddress; }
    // The request target as a URL (path and query; no scheme or host).
    QUrl requestUrl() const { return m_requestUrl; }
    QAbstractSocket::SocketError error() const;
    QString errorString() const;
    qint64 bytesToWrite() const;

    void setMaxAllowedIncomingMessageSize(qint64 bytes) { m_maxMessageSize = bytes; }

    // While held, the peer's frames are left unread: the socket's buffer stops growing and
    // TCP's flow control makes the peer wait. Reading also pauses by itself while more than
    // maxQueuedWriteBytes wait to be written, so a peer that sends without reading (pings,
    // requests) cannot grow what the server queues for it.
    void setReadingHeld(bool held);
    static constexpr qint64 maxQueuedWriteBytes = 8 * 1024 * 1024;

    // Each gives the payload's size in bytes once queued, or 0 when the channel is not open.
    qint64 sendTextMessage(const QString &text);
    qint64 sendTextMessage(const QByteArray &utf8);
    qint64 sendBinaryMessage(const QByteArray &data);
    // Sends a close frame and ends the connection once it is written.
    void close(QWebSocketProtocol::CloseCode code = QWebSocketProtocol::CloseCodeNormal, const QString &reason = {});
    void abort();

    // Unmasks `length` bytes in place; `phase` is how many bytes of the frame came before.
    static void unmask(char *data, qsizetype length, quint32 maskKey, qsizetype phase);
    static QByteArray acceptKey(const QByteArray &key);

Q_SIGNALS:
    void textMessageReceived(const QByteArray &utf8);
    void binaryMessageReceived(const QByteArray &data);
    void errorOccurred(QAbstractSocket::SocketError error);
    void disconnected();

private:
    enum class Opcode : quint8 { continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xa };

    bool acceptUpgrade(const HttpRequest &request);
    void refuseUpgrade(const QByteArray &status, const QByteArray &extraHeaders);
    void onReadyRead();
    bool readHeader();
    bool readPayload();
    void finishFrame();
    bool fail(QWebSocketProtocol::CloseCode code, const QString &reason); // always false
    qint64 sendFrame(Opcode opcode, const QByteArray &payload);
    void onDisconnected();
    void updateReading();

    QTcpSocket *m_socket = nullptr;
    QHostAddress m_peerAddress;
    QUrl m_requestUrl;
    bool m_valid = false;
    bool m_closing = false;
    bool m_disconnectedSent = false;
    qint64 m_maxMessageSize = 64 * 1024 * 1024;
    bool m_readingHeld = false;
    bool m_reading = true;

    // The frame being read.
    QByteArray m_header;
    bool m_inPayload = false;
    bool m_final = false;
    Opcode m_opcode = Opcode::continuation;
    quint32 m_maskKey = 0;
    qint64 m_frameLength = 0;
    qint64 m_frameRead = 0;
    QByteArray m_control; // the payload of a control frame

    // The data message being assembled from one or more frames.
    bool m_inMessage = false;
    Opcode m_messageOpcode = Opcode::binary;
    QByteArray m_message;
    qsizetype m_messageStart = 0; // where the current frame's payload begins in m_message
};
