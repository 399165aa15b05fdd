/*
 * Tests the encrypted message model and the envelope that guards a web connection.
 * EncryptedMessage is checked for its ordered JSON form, its nonces, its refusal of wrongly typed
 * members and its six-minute expiry. The envelope fixture pairs a CryptoTestPeer playing the
 * browser with a CryptoService on a temporary store. It drives handshakes, admission of
 * connections, the opening of incoming envelopes with replay and age checks, nonce cleanup and the
 * sealing of outgoing messages. The clock the envelope reads is the fixture's now, which tests
 * move.
 */
#include "config/preferences_store.h"
#include "crypto_test_peer.h"
#include "models/encrypted_message_model.h"
#include "services/crypto_service.h"
#include "services/web_server/encrypted_envelope.h"

#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

using Json = nlohmann::ordered_json;

// Keys in stored order; ordered_json keeps insertion or parse order, so the tests can check the
// exact order of a message's keys.
std::vector<std::string> keysOf(const Json &object)
{
    std::vector<std::string> keys;
    for (const auto &item : object.items())
        keys.push_back(item.key());
    return keys;
}

// Shortens QString-to-std::string conversion when building JSON.
std::string text(const QString &s)
{
    return s.toStdString();
}

// ---- EncryptedMessage ---------------------------------------------------------------------

TEST(EncryptedMessageTest, JsonFormKeepsItsOrderAndLeavesOutWhatIsUnset)
{
    const auto exchange = EncryptedMessage::keyExchange(QStringLiteral("PUB"), QStringLiteral("server_1"),
                                                        QStringLiteral("SIGN"));
    // A key exchange carries no ciphertext, iv, signature, session key or metadata keys at all.
    EXPECT_EQ(keysOf(exchange.toJson()),
              (std::vector<std::string>{"type", "senderId", "publicKey", "signingPublicKey", "timestamp", "nonce"}));

    auto full = EncryptedMessage::handshake(QStringLiteral("PUB"), QStringLiteral("dev"), QStringLiteral("SIG"),
                                            Json{{"deviceId", "dev"}});
    full.ciphertext = QByteArrayLiteral("C");
    full.iv = QStringLiteral("I");
    full.sessionKeyEncrypted = QStringLiteral("S");
    full.signingPublicKey = QStringLiteral("K");
    const Json json = full.toJson();
    // All eleven keys appear when set, with metadata last.
    EXPECT_EQ(keysOf(json), (std::vector<std::string>{"type", "ciphertext", "iv", "signature", "senderId",
                                                      "sessionKeyEncrypted", "publicKey", "signingPublicKey",
                                                      "timestamp", "nonce", "metadata"}));
    const auto back = EncryptedMessage::fromJson(json);
    ASSERT_TRUE(back);
    // Parsing and writing again gives the same JSON, key order included.
    EXPECT_EQ(back->toJson(), json);
}

TEST(EncryptedMessageTest, FreshNoncesAreSixteenRandomBytesInUrlSafeBase64)
{
    const QString a = EncryptedMessage::generateNonce();
    // Sixteen bytes make 24 Base64 characters ending in two padding characters.
    EXPECT_EQ(a.size(), 24);
    EXPECT_TRUE(a.endsWith(QStringLiteral("==")));
    // URL-safe Base64 uses - and _ instead of + and /.
    EXPECT_FALSE(a.contains(u'+') || a.contains(u'/'));
    EXPECT_NE(a, EncryptedMessage::generateNonce());

    // A message without a nonce or a timestamp gets a fresh nonce and the current time when
    // parsed.
    const auto parsed = EncryptedMessage::fromJson(Json{{"type", "encrypted_message"}, {"senderId", "d"}});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->nonce.size(), 24);
    EXPECT_LE(std::abs(parsed->timestamp.msecsTo(QDateTime::currentDateTime())), 5000);
}

TEST(EncryptedMessageTest, FromJsonRefusesMembersOfTheWrongType)
{
    const Json base{{"type", "encrypted_message"}, {"senderId", "dev"}};
    // Each entry on its own must make parsing fail; a timestamp is accepted only as ISO text, not
    // as a number.
    const std::vector<std::pair<const char *, Json>> bad{
        {"type", nullptr},        {"type", 3},          {"senderId", nullptr}, {"senderId", Json::array()},
        {"ciphertext", 1},        {"iv", true},         {"signature", Json::object()},
        {"publicKey", 5},         {"nonce", 12},        {"timestamp", "yesterday"},
        {"timestamp", 1700000000}, {"metadata", "text"}, {"metadata", Json::array()},
    };
    for (const auto &[key, value] : bad) {
        Json json = base;
        json[key] = value;
        EXPECT_FALSE(EncryptedMessage::fromJson(json)) << key << " = " << value.dump();
    }
    // A top-level array is no message.
    EXPECT_FALSE(EncryptedMessage::fromJson(Json::array()));
    Json nulls = base;
    for (const char *key : {"ciphertext", "iv", "signature", "timestamp", "nonce", "metadata"})
        nulls[key] = nullptr;
    // Null values for optional members count as absent, so the message parses.
    EXPECT_TRUE(EncryptedMessage::fromJson(nulls));
}

TEST(EncryptedMessageTest, ExpiresAfterSixWholeMinutes)
{
    // The reference time is in UTC; one stamp below carries a +02:00 offset and must be compared
    // as the same instant.
    const QDateTime now = QDateTime::fromString(QStringLiteral("2024-06-10T12:00:00.000Z"), Qt::ISODateWithMs);
    const struct
    {
        const char *stamp;
        bool expired;
    } cases[] = {
        {"2024-06-10T11:54:01.000Z", false},   // 5 min 59 s
        {"2024-06-10T11:54:00.000Z", true},    // 6 min
        {"2024-06-10T11:55:00.000Z", false},   // 5 min
        {"2024-06-10T12:30:00.000Z", false},   // in the future
        {"2024-06-10T13:53:00.000+02:00", true}, // 7 min, with an offset
    };
    for (const auto &c : cases) {
        const auto message = EncryptedMessage::fromJson(
            Json{{"type", "encrypted_message"}, {"senderId", "d"}, {"timestamp", c.stamp}});
        ASSERT_TRUE(message) << c.stamp;
        // A message is expired once its age reaches six minutes; a stamp in the future never
        // expires.
        EXPECT_EQ(message->isExpired(now), c.expired) << c.stamp;
    }
}

// ---- The handshake and the envelope -------------------------------------------------------

const QString connA = QStringLiteral("web_127_0_0_1_1");
// Ids of two web connections, used to tell which connection sent what.
const QString connB = QStringLiteral("web_127_0_0_2_2");

class EncryptedEnvelopeTest : public ::testing::Test
{
protected:
    // Members are built in order: the store needs the directory, the service needs the store and
    // the envelope needs the service.
    QTemporaryDir dir;
    PreferencesStore store{dir.filePath(QStringLiteral("prefs.ini"))};
    CryptoService crypto{store};
    QDateTime now = QDateTime::currentDateTime();
    // The envelope's clock reads the fixture's now through this, so a test that changes now
    // changes what the envelope sees; its own id is server_test.
    EncryptedEnvelope envelope{crypto, [] { return QStringLiteral("server_test"); }, [this] { return now; }};
    CryptoTestPeer peer;

    // A handshake or key exchange that names id and carries both public keys of who.
    Json handshakeOf(const CryptoTestPeer &who, const QString &id, const char *type = "handshake") const
    {
        return Json{{"type", type},
                    {"senderId", text(id)},
                    {"publicKey", text(who.publicKey())},
                    {"signingPublicKey", text(who.signingPublicKey())}};
    }

    // An envelope as a browser writes it.
    Json sealed(const Json &message, const QString &sender = QStringLiteral("dev"),
                const CryptoTestPeer *who = nullptr) const
    {
        // Uses the fixture's peer unless another is given.
        const CryptoTestPeer &p = who ? *who : peer;
        // Sealed with the service's public key, as a browser addresses the desktop; the signature
        // covers the ciphertext's text.
        const auto [ciphertext, iv] = p.seal(*crypto.getPublicKeyPem(), QByteArray::fromStdString(message.dump()));
        return Json{{"type", "encrypted_message"},
                    {"ciphertext", text(ciphertext)},
                    {"iv", text(iv)},
                    {"signature", text(p.sign(ciphertext.toUtf8()))},
                    {"senderId", text(sender)},
                    {"timestamp", text(EncryptedMessage::formatTimestamp(now.toUTC()))},
                    {"nonce", text(EncryptedMessage::generateNonce())}};
    }

    void pair(const QString &connection = connA)
    {
        // Pairs the device dev on a connection that is not yet admitted; the test stops unless a
        // reply comes back.
        ASSERT_TRUE(envelope.handleHandshake(connection, false, handshakeOf(peer, QStringLiteral("dev"))).reply);
    }
};

// A plain message as a device would send it inside an envelope.
const Json textMessage{{"type", "text"}, {"id", "m1"}, {"content", "hi"}, {"senderId", "dev"}};

TEST_F(EncryptedEnvelopeTest, HandshakeIsAnsweredOnceWithOurKeys)
{
    const auto outcome = envelope.handleHandshake(connA, false, handshakeOf(peer, QStringLiteral("dev")));
    EXPECT_TRUE(outcome.accepted);
    EXPECT_FALSE(outcome.keysDeferred);
    // The outcome reports the peer's key back.
    EXPECT_EQ(outcome.publicKey, peer.publicKey());
    ASSERT_TRUE(outcome.reply);
    const Json reply = Json::parse(outcome.reply->toStdString());
    EXPECT_EQ(keysOf(reply),
              (std::vector<std::string>{"type", "senderId", "publicKey", "signingPublicKey", "timestamp", "nonce"}));
    EXPECT_EQ(reply["type"], "key_exchange");
    EXPECT_EQ(reply["senderId"], "server_test");
    // Both public keys decode to 32 raw bytes.
    EXPECT_EQ(CryptoTestPeer::fromBase64(QString::fromStdString(reply["publicKey"])).size(), 32);
    EXPECT_EQ(CryptoTestPeer::fromBase64(QString::fromStdString(reply["signingPublicKey"])).size(), 32);
    EXPECT_EQ(reply["publicKey"], text(*crypto.getPublicKeyPem()));
    // Accepting the handshake stores a session box and the peer's signing key under the device id.
    EXPECT_TRUE(crypto.getSessionKey(QStringLiteral("dev")));
    EXPECT_EQ(crypto.getPeerSigningKey(QStringLiteral("dev")), peer.signingPublicKey());
}

TEST_F(EncryptedEnvelopeTest, KeyExchangeFromADeviceIsStoredButNotAnswered)
{
    // A key exchange is the form the envelope itself answers with, so receiving one stores the
    // keys and sends no reply.
    const auto outcome = envelope.handleHandshake(connA, false, handshakeOf(peer, QStringLiteral("dev"), "key_exchange"));
    EXPECT_FALSE(outcome.reply);
    EXPECT_TRUE(crypto.getSessionKey(QStringLiteral("dev")));

    const CryptoTestPeer other;
    Json withSessionKey = handshakeOf(other, QStringLiteral("dev2"), "key_exchange");
    // An added session key field changes neither: there is still no reply, and the public key is
    // stored.
    withSessionKey["sessionKeyEncrypted"] = "AAAA";
    EXPECT_FALSE(envelope.handleHandshake(connB, false, withSessionKey).reply);
    EXPECT_EQ(crypto.getPeerPublicKeyPem(QStringLiteral("dev2")), other.publicKey());
}

TEST_F(EncryptedEnvelopeTest, HandshakeWithoutIdOrKeyIsIgnored_ABadKeyIsStillAnswered)
{
    for (const char *missing : {"senderId", "publicKey"}) {
        Json message = handshakeOf(peer, QStringLiteral("dev"));
        message.erase(missing);
        const auto outcome = envelope.handleHandshake(connA, false, message);
        EXPECT_FALSE(outcome.accepted) << missing;
        EXPECT_FALSE(outcome.reply) << missing;
    }
    Json numeric = handshakeOf(peer, QStringLiteral("dev"));
    // A public key that is not text is likewise dropped without storing anything.
    numeric["publicKey"] = 42;
    EXPECT_FALSE(envelope.handleHandshake(connA, false, numeric).reply);
    EXPECT_FALSE(crypto.hasEncryptedConnection(QStringLiteral("dev")));

    Json shortKey = handshakeOf(peer, QStringLiteral("dev"));
    // A Base64 key of 33 bytes is still answered, but no session box is built from it.
    shortKey["publicKey"] = QByteArray(33, 'k').toBase64().toStdString();
    EXPECT_TRUE(envelope.handleHandshake(connA, false, shortKey).reply);
    EXPECT_FALSE(crypto.getSessionKey(QStringLiteral("dev")));
}

TEST_F(EncryptedEnvelopeTest, ANewConnectionCannotReplaceTheKeysOfAKnownDeviceBeforeAdmission)
{
    pair(connA);
    const auto box = crypto.getSessionKey(QStringLiteral("dev"));

    // The same keys again (a reconnecting browser) change nothing and need no admission.
    EXPECT_FALSE(envelope.handleHandshake(connB, false, handshakeOf(peer, QStringLiteral("dev"))).keysDeferred);

    // A stranger naming the device: new box key, or the device's box key with its own signing key.
    const CryptoTestPeer stranger;
    Json sameBoxOwnSigning = handshakeOf(peer, QStringLiteral("dev"));
    sameBoxOwnSigning["signingPublicKey"] = text(stranger.signingPublicKey());
    for (const Json &attempt : {handshakeOf(stranger, QStringLiteral("dev")), sameBoxOwnSigning}) {
        // Both attempts are answered, with their keys set aside for connB, while the device keeps
        // its stored keys and box.
        const auto outcome = envelope.handleHandshake(connB, false, attempt);
        EXPECT_TRUE(outcome.keysDeferred);
        EXPECT_TRUE(outcome.reply);
        EXPECT_EQ(crypto.getPeerPublicKeyPem(QStringLiteral("dev")), peer.publicKey());
        EXPECT_EQ(crypto.getPeerSigningKey(QStringLiteral("dev")), peer.signingPublicKey());
        EXPECT_EQ(crypto.getSessionKey(QStringLiteral("dev")), box);
    }

    // Once that connection proves itself, its keys become the device's.
    envelope.handleHandshake(connB, false, handshakeOf(stranger, QStringLiteral("dev")));
    envelope.connectionAdmitted(connB);
    EXPECT_EQ(crypto.getPeerPublicKeyPem(QStringLiteral("dev")), stranger.publicKey());
    EXPECT_EQ(crypto.getPeerSigningKey(QStringLiteral("dev")), stranger.signingPublicKey());

    // An admitted connection replaces keys at once.
    const auto outcome = envelope.handleHandshake(connA, true, handshakeOf(peer, QStringLiteral("dev")));
    // Passing true marks connA as admitted, so peer's keys take effect again without deferral.
    EXPECT_FALSE(outcome.keysDeferred);
    EXPECT_EQ(crypto.getPeerPublicKeyPem(QStringLiteral("dev")), peer.publicKey());
}

TEST_F(EncryptedEnvelopeTest, ClosedConnectionsTakeTheirPendingKeysAlong)
{
    pair(connA);
    const CryptoTestPeer stranger;
    envelope.handleHandshake(connB, false, handshakeOf(stranger, QStringLiteral("dev")));
    // Closing connB drops its set-aside keys, so the later admission has nothing to apply.
    envelope.connectionClosed(connB);
    envelope.connectionAdmitted(connB);
    EXPECT_EQ(crypto.getPeerPublicKeyPem(QStringLiteral("dev")), peer.publicKey());
}

TEST_F(EncryptedEnvelopeTest, OpensAnEnvelopeAndHandsOverItsMessage)
{
    pair();
    // An admitted connection's envelope yields the inner message and needs no reply.
    const auto outcome = envelope.openEnvelope(connA, true, sealed(textMessage));
    EXPECT_FALSE(outcome.reply);
    ASSERT_TRUE(outcome.message);
    EXPECT_EQ(*outcome.message, textMessage);
}

TEST_F(EncryptedEnvelopeTest, DropsEnvelopesThatMustNotBeRouted)
{
    pair();
    struct Case
    {
        const char *name;
        std::function<void(Json &)> change;
        // Most cases come from an admitted connection; only the first tests the admission check.
        bool admitted = true;
    };
    // Every case must be dropped silently, with no message and no reply; 360 s is exactly six
    // minutes and counts as expired, and an iv of the wrong length or one that is not Base64 is
    // refused.
    const std::vector<Case> cases{
        {"not admitted", [](Json &) {}, false},
        {"no senderId", [](Json &e) { e.erase("senderId"); }},
        {"ciphertext not a text", [](Json &e) { e["ciphertext"] = 5; }},
        {"unparsable timestamp", [](Json &e) { e["timestamp"] = "soon"; }},
        {"six minutes old", [this](Json &e) { e["timestamp"] = text(EncryptedMessage::formatTimestamp(now.addSecs(-360).toUTC())); }},
        {"no ciphertext", [](Json &e) { e.erase("ciphertext"); }},
        {"no iv", [](Json &e) { e.erase("iv"); }},
        {"tampered ciphertext", [](Json &e) {
             QByteArray bytes = CryptoTestPeer::fromBase64(QString::fromStdString(e["ciphertext"]));
             // Flipping one bit of the last byte must make decryption fail.
             bytes[bytes.size() - 1] = char(bytes[bytes.size() - 1] ^ 0x40);
             e["ciphertext"] = text(CryptoTestPeer::toBase64(bytes));
         }},
        {"22-byte iv", [](Json &e) { e["iv"] = text(CryptoTestPeer::toBase64(QByteArray(22, 'n'))); }},
        {"iv not Base64", [](Json &e) { e["iv"] = "!!"; }},
    };
    for (const auto &c : cases) {
        Json frame = sealed(textMessage);
        c.change(frame);
        const auto outcome = envelope.openEnvelope(connA, c.admitted, frame);
        EXPECT_FALSE(outcome.message) << c.name;
        EXPECT_FALSE(outcome.reply) << c.name;
    }

    // Payloads that are not one JSON object.
    for (const std::string &payload : {std::string("[1,2]"), std::string("\"plain text\""), std::string("not json")}) {
        // These decrypt correctly but hold an array, a string whose text is not itself JSON, or no
        // JSON at all, so they are dropped.
        const auto [ciphertext, iv] = peer.seal(*crypto.getPublicKeyPem(), QByteArray::fromStdString(payload));
        Json frame = sealed(textMessage);
        frame["ciphertext"] = text(ciphertext);
        frame["iv"] = text(iv);
        EXPECT_FALSE(envelope.openEnvelope(connA, true, frame).message) << payload;
    }
}

TEST_F(EncryptedEnvelopeTest, FiveMinutesOldIsStillAccepted)
{
    pair();
    Json frame = sealed(textMessage);
    // At 300 s old, and formatted from local time rather than UTC, the stamp is still inside the
    // limit.
    frame["timestamp"] = text(EncryptedMessage::formatTimestamp(now.addSecs(-300)));
    EXPECT_TRUE(envelope.openEnvelope(connA, true, frame).message);
}

TEST_F(EncryptedEnvelopeTest, AReplayedEnvelopeIsProcessedOnce)
{
    pair();
    const Json frame = sealed(textMessage);
    EXPECT_TRUE(envelope.openEnvelope(connA, true, frame).message);
    // The second opening of the same envelope meets a known nonce and is dropped.
    EXPECT_FALSE(envelope.openEnvelope(connA, true, frame).message);

    Json withoutNonce = sealed(textMessage);
    withoutNonce.erase("nonce");
    // Without a nonce, each parse makes up a fresh one, so the same envelope opens every time.
    EXPECT_TRUE(envelope.openEnvelope(connA, true, withoutNonce).message);
    EXPECT_TRUE(envelope.openEnvelope(connA, true, withoutNonce).message);
}

TEST_F(EncryptedEnvelopeTest, DoubleEncodedPayloadsAndBadSignaturesAreStillRouted)
{
    pair();
    // A JSON string that holds the message's text is parsed a second time into the object.
    const Json twice = Json(textMessage.dump());
    EXPECT_EQ(envelope.openEnvelope(connA, true, sealed(twice)).message, textMessage);

    Json badSignature = sealed(textMessage);
    // The signature is not checked when opening: a wrong or missing one still lets the message
    // through.
    badSignature["signature"] = text(CryptoTestPeer::toBase64(QByteArray(64, 's')));
    EXPECT_EQ(envelope.openEnvelope(connA, true, badSignature).message, textMessage);
    Json unsigned_ = sealed(textMessage);
    unsigned_.erase("signature");
    EXPECT_EQ(envelope.openEnvelope(connA, true, unsigned_).message, textMessage);
}

TEST_F(EncryptedEnvelopeTest, AsksForKeysWhenTheSenderHasNoSessionBox)
{
    // No session box exists for stranger, so the envelope asks for keys with a handshake.
    const auto outcome = envelope.openEnvelope(connA, true, sealed(textMessage, QStringLiteral("stranger")));
    EXPECT_FALSE(outcome.message);
    ASSERT_TRUE(outcome.reply);
    const Json reply = Json::parse(outcome.reply->toStdString());
    // This handshake lists no signing key.
    EXPECT_EQ(keysOf(reply), (std::vector<std::string>{"type", "senderId", "publicKey", "timestamp", "nonce"}));
    EXPECT_EQ(reply["type"], "handshake");
    EXPECT_EQ(reply["senderId"], "server_test");
    EXPECT_EQ(reply["publicKey"], text(*crypto.getPublicKeyPem()));

    // Each time, even for the same device.
    EXPECT_TRUE(envelope.openEnvelope(connA, true, sealed(textMessage, QStringLiteral("stranger"))).reply);
}

TEST_F(EncryptedEnvelopeTest, AnEnvelopeMustComeFromItsConnectionsOwnDevice)
{
    pair(connA);
    const CryptoTestPeer other;
    // From here on, connB belongs to dev2.
    envelope.handleHandshake(connB, false, handshakeOf(other, QStringLiteral("dev2")));

    // Connection B replays an envelope of "dev".
    const auto outcome = envelope.openEnvelope(connB, true, sealed(textMessage));
    // dev's keys belong to connA, so the envelope from connB gets neither the message nor a reply.
    EXPECT_FALSE(outcome.message);
    EXPECT_FALSE(outcome.reply);
    // A connection that never made a handshake is asked for one.
    const auto unknown = envelope.openEnvelope(QStringLiteral("web_127_0_0_3_3"), true, sealed(textMessage));
    // A connection that is not tied to any device receives a handshake request instead of the
    // message.
    EXPECT_FALSE(unknown.message);
    EXPECT_TRUE(unknown.reply);
}

TEST_F(EncryptedEnvelopeTest, CleanupForgetsNoncesOlderThanTenWholeMinutes)
{
    pair();
    const QDateTime start = now;
    // Each envelope is sealed at a past time, so its nonce is stored with that age; now returns to
    // the present before cleanup.
    now = start.addSecs(-11 * 60);
    const Json old = sealed(textMessage);
    ASSERT_TRUE(envelope.openEnvelope(connA, true, old).message);
    now = start.addSecs(-(10 * 60 + 30));
    const Json recent = sealed(textMessage);
    ASSERT_TRUE(envelope.openEnvelope(connA, true, recent).message);
    now = start;
    ASSERT_EQ(envelope.nonceCacheSize(), 2);

    // At cleanup the first nonce is 11 minutes old and forgotten, and the second is 10 minutes 30
    // seconds old and kept.
    envelope._cleanupOldNonces();
    EXPECT_EQ(envelope.nonceCacheSize(), 1);
    Json replay = recent;
    // A fresh timestamp keeps the age check from dropping the replay, so only the kept nonce can.
    replay["timestamp"] = text(EncryptedMessage::formatTimestamp(now));
    EXPECT_FALSE(envelope.openEnvelope(connA, true, replay).message) << "the recent nonce is still known";

    // The cleanup timer is a child of the envelope and fires every 300000 ms, which is five
    // minutes.
    const auto *timer = envelope.findChild<QTimer *>();
    ASSERT_TRUE(timer);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 300'000);
    // dispose stops the timer and empties the nonce cache.
    envelope.dispose();
    EXPECT_FALSE(timer->isActive());
    EXPECT_EQ(envelope.nonceCacheSize(), 0);
}

TEST_F(EncryptedEnvelopeTest, SealsForADeviceInTheFixedEnvelope)
{
    pair();
    const auto outcome = envelope.sealForDevice(QStringLiteral("dev"), textMessage);
    ASSERT_EQ(outcome.status, EncryptedEnvelope::SealStatus::Sealed);
    const Json json = Json::parse(outcome.text.toStdString());
    // Outgoing envelopes have six keys and no nonce.
    EXPECT_EQ(keysOf(json), (std::vector<std::string>{"type", "senderId", "ciphertext", "iv", "signature", "timestamp"}));
    EXPECT_EQ(json["type"], "encrypted_message");
    EXPECT_EQ(json["senderId"], "server_test");
    EXPECT_TRUE(QString::fromStdString(json["timestamp"]).endsWith(u'Z'));

    const QString ciphertext = QString::fromStdString(json["ciphertext"]);
    // The peer opens it with the service's public key and checks the signature over the ciphertext
    // text against the service's signing key.
    const auto opened = peer.open(*crypto.getPublicKeyPem(), ciphertext, QString::fromStdString(json["iv"]));
    ASSERT_TRUE(opened);
    EXPECT_EQ(Json::parse(opened->toStdString()), textMessage);
    EXPECT_TRUE(CryptoTestPeer::verify(*crypto.getSigningPublicKey(), ciphertext.toUtf8(),
                                       QString::fromStdString(json["signature"])));

    // Values that are not objects travel as {"data": ...}.
    for (const auto &[value, expected] : {std::pair{Json("hello"), Json{{"data", "hello"}}},
                                          std::pair{Json(42), Json{{"data", "42"}}}}) {
        // Anything that is not an object is wrapped as data, and a number is sent as its text, so
        // 42 becomes "42".
        const Json env = Json::parse(envelope.sealForDevice(QStringLiteral("dev"), value).text.toStdString());
        const auto plain = peer.open(*crypto.getPublicKeyPem(), QString::fromStdString(env["ciphertext"]),
                                     QString::fromStdString(env["iv"]));
        ASSERT_TRUE(plain);
        EXPECT_EQ(Json::parse(plain->toStdString()), expected);
    }
}

TEST_F(EncryptedEnvelopeTest, RefusesToSealWithoutASessionBoxOrTwice)
{
    // Without a session box nothing is sealed, and the text carries an error message naming the
    // device.
    const auto none = envelope.sealForDevice(QStringLiteral("nobody"), textMessage);
    EXPECT_EQ(none.status, EncryptedEnvelope::SealStatus::NoSessionBox);
    EXPECT_EQ(none.text, QStringLiteral("End-to-end encryption required: No session key available for device nobody. "
                                        "Please reconnect to establish secure communication."));
    pair();
    // A message that is already an encrypted envelope is refused with an empty text.
    const auto twice = envelope.sealForDevice(QStringLiteral("dev"), Json{{"type", "encrypted_message"}});
    EXPECT_EQ(twice.status, EncryptedEnvelope::SealStatus::DoubleEncryption);
    EXPECT_TRUE(twice.text.isEmpty());
}

} // namespace
