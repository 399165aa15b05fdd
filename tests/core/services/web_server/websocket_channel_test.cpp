/*
 * Exercises WebSocketChannel directly through a bare ChannelListener, with TestWsClient writing
 * raw frames. ChannelServer accepts each channel, applies the size limit, and records its text and
 * binary messages and its disconnects. Each test writes bytes on the client side and checks what
 * the channel delivered, what it wrote back and how it closed. The tests cover framing and
 * fragmentation, protocol violations and their close codes, the close handshake, held reading,
 * write-queue backpressure and refused upgrades.
 */
#include "channel_listener.h"
#include "services/web_server/websocket_channel.h"
#include "test_ws_client.h"

#include <QRandomGenerator>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Records what the channels of a listener get.
struct ChannelServer
{
    QList<WebSocketChannel *> channels;
    QList<QByteArray> texts;
    QList<QByteArray> binaries;
    int disconnects = 0;
    // Applied to each channel as it is accepted, so a test must change it before its client
    // connects.
    qint64 maxMessageSize = 64 * 1024 * 1024;
    // Declared after the lists it fills, so those members are constructed before it.
    ChannelListener listener{[this](WebSocketChannel *channel) { accept(channel); }};

    void accept(WebSocketChannel *channel)
    {
        channel->setMaxAllowedIncomingMessageSize(maxMessageSize);
        channels.append(channel);
        // The channel is the context of each connection, so the connections end when the channel
        // is destroyed.
        QObject::connect(channel, &WebSocketChannel::textMessageReceived, channel,
                         [this](const QByteArray &text) { texts.append(text); });
        QObject::connect(channel, &WebSocketChannel::binaryMessageReceived, channel,
                         [this](const QByteArray &data) { binaries.append(data); });
        QObject::connect(channel, &WebSocketChannel::disconnected, channel, [this] { ++disconnects; });
    }

    quint16 port() const { return listener.port(); }

    // Opens `client` and gives the channel it got; null when that failed.
    WebSocketChannel *openChannel(TestWsClient &client)
    {
        const qsizetype before = channels.size();
        // Waits for a channel beyond those already counted, so it works when earlier clients are
        // still connected.
        if (!client.open(port()) || !TestWsClient::waitUntil([&] { return channels.size() > before; }))
            return nullptr;
        return channels.last();
    }
};

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // A fixed seed gives the same bytes on every run; the buffer is filled four bytes at a time.
    QRandomGenerator(3).fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

TEST(WebSocketChannel, CarriesMessagesBothWaysWhateverTheirFraming)
{
    ChannelServer server;
    TestWsClient client;
    // The query of the upgrade request stays visible on the channel.
    ASSERT_TRUE(client.open(server.port(), "/ws?deviceInfo=x"));
    ASSERT_TRUE(TestWsClient::waitUntil([&] { return server.channels.size() == 1; }));
    WebSocketChannel *channel = server.channels.first();
    EXPECT_EQ(channel->requestUrl().query(), QStringLiteral("deviceInfo=x"));
    EXPECT_EQ(channel->state(), QAbstractSocket::ConnectedState);

    // Over 3 MiB needs the 64-bit length form and spans many reads.
    const QByteArray large = randomBytes(3 * 1024 * 1024 + 5);
    // UTF-8 with a two-byte and a four-byte character, both of which must pass validation.
    client.sendText("{\"text\":\"h\xc3\xa9llo \xf0\x9f\x98\x80\"}");
    client.sendBinary(large);
    // An empty binary message must still be delivered, as an empty array.
    client.sendBinary({});
    // A text in three fragments with a ping between them.
    client.sendFrame(0x1, "{\"frag", false);
    // A control frame may sit between fragments; it is answered with a pong carrying the same
    // payload.
    client.sendFrame(0x9, "are you there");
    client.sendFrame(0x0, "mented\":", false);
    client.sendFrame(0x0, "true}", true);
    // A frame split across writes, in the middle of its header and of its mask.
    const QByteArray split = TestWsClient::encodeFrame(0x2, QByteArray(1000, 'z'));
    client.writeEncoded(split.left(1));
    // waitUntil with a condition that never holds is a 30 ms pause, so each piece arrives in its
    // own read.
    TestWsClient::waitUntil([] { return false; }, 30);
    client.writeEncoded(split.mid(1, 5));
    TestWsClient::waitUntil([] { return false; }, 30);
    client.writeEncoded(split.mid(6, 501));
    TestWsClient::waitUntil([] { return false; }, 30);
    client.writeEncoded(split.mid(507));

    ASSERT_TRUE(TestWsClient::waitUntil([&] { return server.texts.size() == 2 && server.binaries.size() == 3; }));
    EXPECT_EQ(server.texts[0], QByteArray("{\"text\":\"h\xc3\xa9llo \xf0\x9f\x98\x80\"}"));
    EXPECT_EQ(server.texts[1], QByteArray("{\"fragmented\":true}"));
    EXPECT_TRUE(server.binaries[0] == large);
    EXPECT_TRUE(server.binaries[1].isEmpty());
    EXPECT_EQ(server.binaries[2], QByteArray(1000, 'z'));
    ASSERT_TRUE(TestWsClient::waitUntil([&] { return client.pongs().size() == 1; }));
    EXPECT_EQ(client.pongs().first(), QByteArray("are you there"));

    // And back: sizes on each side of the 16- and 64-bit length forms.
    EXPECT_EQ(channel->sendTextMessage(QStringLiteral("{\"n\":1}")), 7);
    // 125 is the largest 7-bit length, 126 and 65535 bound the 16-bit form, and 65536 is the first
    // that needs 64 bits.
    for (qsizetype size : {125, 126, 65535, 65536, 2 * 1024 * 1024})
        channel->sendBinaryMessage(large.left(size));
    ASSERT_TRUE(
        TestWsClient::waitUntil([&] { return client.received().size() == 1 && client.binaryMessages().size() == 5; }));
    EXPECT_EQ(client.received().value(0), TestWsClient::Json({{"n", 1}}));
    EXPECT_EQ(client.binaryMessages()[0], large.left(125));
    EXPECT_EQ(client.binaryMessages()[3], large.left(65536));
    EXPECT_TRUE(client.binaryMessages()[4] == large.left(2 * 1024 * 1024));
}

// Whatever breaks the protocol ends that connection with the code that says why.
TEST(WebSocketChannel, ClosesOnProtocolViolationsWithTheMatchingCode)
{
    // 0x81 is a final text frame and 0x05 a length without the mask bit; a server must reject
    // unmasked client frames.
    const auto unmasked = [] { return QByteArray("\x81\x05hello", 7); };
    const auto reserved = [] {
        QByteArray frame = TestWsClient::encodeFrame(0x1, "{}");
        // 0x40 sets RSV1 on an otherwise valid frame.
        frame[0] = char(frame[0] | 0x40);
        return frame;
    };
    // 1002 is a protocol error, 1007 is payload that is not valid UTF-8, and 1009 is a message
    // over the size limit.
    const struct
    {
        const char *name;
        std::function<QByteArray()> frames;
        int code;
    } cases[] = {
        {"unmasked frame", unmasked, 1002},
        {"reserved bit", reserved, 1002},
        {"unknown opcode", [] { return TestWsClient::encodeFrame(0x3, "x"); }, 1002},
        {"fragmented ping", [] { return TestWsClient::encodeFrame(0x9, "x", {}, false); }, 1002},
        {"long ping", [] { return TestWsClient::encodeFrame(0x9, QByteArray(126, 'p')); }, 1002},
        {"continuation first", [] { return TestWsClient::encodeFrame(0x0, "x"); }, 1002},
        {"text inside a fragmented text",
         [] { return TestWsClient::encodeFrame(0x1, "a", {}, false) + TestWsClient::encodeFrame(0x1, "b"); }, 1002},
        {"invalid UTF-8", [] { return TestWsClient::encodeFrame(0x1, "\xc3\x28"); }, 1007},
        {"surrogate in UTF-8", [] { return TestWsClient::encodeFrame(0x1, "\xed\xa0\x80"); }, 1007},
        {"message over the limit", [] { return TestWsClient::encodeFrame(0x2, QByteArray(2000, 'b')); }, 1009},
        {"fragments over the limit",
         [] {
             // Each fragment is under the 1024-byte limit, but together they make 1600 bytes, so
             // the limit applies to the whole message.
             return TestWsClient::encodeFrame(0x2, QByteArray(800, 'b'), {}, false)
                 + TestWsClient::encodeFrame(0x0, QByteArray(800, 'b'));
         },
         1009},
        {"close with a one-byte payload", [] { return TestWsClient::encodeFrame(0x8, "x"); }, 1002},
        {"close with a reserved code", [] { return TestWsClient::encodeFrame(0x8, QByteArray("\x03\xed", 2)); }, 1002},
    };
    for (const auto &testCase : cases) {
        ChannelServer server;
        // Low enough that the 2000-byte message exceeds it.
        server.maxMessageSize = 1024;
        TestWsClient client;
        ASSERT_TRUE(client.open(server.port())) << testCase.name;
        client.writeEncoded(testCase.frames());
        EXPECT_TRUE(client.waitForClosed()) << testCase.name;
        EXPECT_EQ(client.closeCode(), testCase.code) << testCase.name;
        EXPECT_TRUE(server.texts.isEmpty() && server.binaries.isEmpty()) << testCase.name;
        // Each violation also reports exactly one disconnect on the server side.
        EXPECT_TRUE(TestWsClient::waitUntil([&] { return server.disconnects == 1; })) << testCase.name;
    }
}

TEST(WebSocketChannel, CloseHandshakeFromEitherSide)
{
    ChannelServer server;
    TestWsClient byClient;
    ASSERT_TRUE(byClient.open(server.port()));
    // A close started by the client with an application code, which comes back in the server's
    // close frame.
    byClient.sendClose(4000);
    ASSERT_TRUE(byClient.waitForClosed());
    EXPECT_EQ(byClient.closeCode(), 4000);
    ASSERT_TRUE(TestWsClient::waitUntil([&] { return server.disconnects == 1; }));

    TestWsClient byServer;
    ASSERT_TRUE(byServer.open(server.port()));
    ASSERT_TRUE(TestWsClient::waitUntil([&] { return server.channels.size() == 2; }));
    // A reason longer than a close frame holds is cut at a character boundary.
    server.channels[1]->close(QWebSocketProtocol::CloseCodeGoingAway, QString(100, QChar(0x00e9)));
    EXPECT_EQ(server.channels[1]->state(), QAbstractSocket::ClosingState);
    // Once closing, sending writes nothing and returns 0.
    EXPECT_EQ(server.channels[1]->sendTextMessage(QStringLiteral("late")), 0);
    ASSERT_TRUE(byServer.waitForClosed());
    // 1001 is the GoingAway code passed to close.
    EXPECT_EQ(byServer.closeCode(), 1001);
    EXPECT_EQ(byServer.closeReason(), QString(61, QChar(0x00e9)));
    ASSERT_TRUE(TestWsClient::waitUntil([&] { return server.disconnects == 2; }));
}

// While held, nothing is read; once released, what waited arrives in order.
TEST(WebSocketChannel, HeldReadingLeavesMessagesWaitingUntilReleased)
{
    ChannelServer server;
    TestWsClient client;
    WebSocketChannel *channel = server.openChannel(client);
    ASSERT_TRUE(channel);

    // Held before anything is sent, so even the first frame stays unread.
    channel->setReadingHeld(true);
    const QByteArray large = randomBytes(2 * 1024 * 1024);
    client.sendText("first");
    client.sendBinary(large);
    client.sendText("last");
    EXPECT_FALSE(TestWsClient::waitUntil([&] { return !server.texts.isEmpty(); }, 300));

    channel->setReadingHeld(false);
    ASSERT_TRUE(TestWsClient::waitUntil([&] { return server.texts.size() == 2 && server.binaries.size() == 1; }));
    // Order is kept across the large binary message in between.
    EXPECT_EQ(server.texts, (QList<QByteArray>{"first", "last"}));
    EXPECT_TRUE(server.binaries.first() == large);
}

// A peer that pings without reading the pongs: the server stops reading once its queue of
// unwritten bytes is full, so the queue stays bounded, and every ping is answered once the
// peer reads again.
TEST(WebSocketChannel, APeerThatDoesNotReadCannotGrowTheWriteQueue)
{
    ChannelServer server;
    TestWsClient client;
    WebSocketChannel *channel = server.openChannel(client);
    ASSERT_TRUE(channel);
    // The client stops reading, so the server's pongs pile up first in kernel buffers and then in
    // the channel's queue.
    client.setReading(false);

    // As many pings as it takes to fill the kernel's buffers and then the queue, and more.
    const QByteArray ping = TestWsClient::encodeFrame(0x9, QByteArray(125, 'p'));
    constexpr int batch = 20000;
    qint64 sent = 0;
    qint64 highest = 0;
    const auto sendBatch = [&] {
        client.writeEncoded(ping.repeated(batch));
        sent += batch;
    };
    const auto watch = [&] {
        highest = qMax(highest, channel->bytesToWrite());
        return false;
    };
    // Stops once the queue is within 1 KiB of its maximum, or after 4,000,000 pings at most.
    while (channel->bytesToWrite() < WebSocketChannel::maxQueuedWriteBytes - 1024 && sent < 4000000) {
        sendBatch();
        // watch samples the queue size while the wait runs and always returns false, so it never
        // ends the wait early.
        TestWsClient::waitUntil([&] { return watch() || client.drainTo(0, 0); }, 200);
    }
    ASSERT_GE(channel->bytesToWrite(), WebSocketChannel::maxQueuedWriteBytes - 1024);
    for (int i = 0; i < 5; ++i)
        sendBatch();
    TestWsClient::waitUntil(watch, 500);
    // The bound allows one pong frame, 127 bytes, beyond the maximum.
    EXPECT_LE(highest, WebSocketChannel::maxQueuedWriteBytes + 127);
    EXPECT_LT(client.pongCount(), 1);

    client.setReading(true);
    // Every ping sent is answered once the client reads again, so pings left unread while the
    // queue was full were kept, not dropped.
    EXPECT_TRUE(TestWsClient::waitUntil([&] { return client.pongCount() == sent; }, 60000))
        << client.pongCount() << " of " << sent;
    EXPECT_EQ(channel->state(), QAbstractSocket::ConnectedState);
}

// Requests that are not an upgrade this server speaks get an HTTP answer and no channel.
TEST(WebSocketChannel, RefusesUpgradesItDoesNotSpeak)
{
    // A request without Sec-WebSocket-Key and one with a key the server refuses, both answered
    // 400, and one asking for version 8, answered 426.
    const struct
    {
        QByteArray request;
        QByteArray status;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n",
         "HTTP/1.1 400"},
        {"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: c2hvcnQ=\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n",
         "HTTP/1.1 400"},
        {"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
         "HTTP/1.1 426"},
    };
    for (const auto &testCase : cases) {
        ChannelServer server;
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.port());
        ASSERT_TRUE(socket.waitForConnected(2000));
        socket.write(testCase.request);
        QByteArray answer;
        // Collects the answer until the server closes the socket.
        TestWsClient::waitUntil([&] {
            answer += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        });
        EXPECT_TRUE(answer.startsWith(testCase.status)) << answer.constData();
        EXPECT_TRUE(server.channels.isEmpty());
    }
    // The accept value is the base64 of the SHA-1 of the key joined with the fixed WebSocket GUID.
    EXPECT_EQ(WebSocketChannel::acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), QByteArray("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
}

} // namespace
