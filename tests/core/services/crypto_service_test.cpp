/*
 * Exercises CryptoService against a PreferencesStore in a fresh temporary directory. It checks the
 * persisted key record and how a damaged record is repaired, then covers peer key validation, box
 * encryption of text and binary data, nonce uniqueness, strict refusal of tampered or malformed
 * input, Ed25519 signing and key rotation. Each fixture instance starts with an empty store, so
 * constructing a CryptoService writes a new record, and tests that build a second service on the
 * same store check what was persisted. CryptoTestPeer plays the device side, sealing, opening and
 * signing independently of the service. Async calls are driven to completion with QCoro::waitFor.
 */
#include "config/preferences_store.h"
#include "crypto_test_peer.h"
#include "services/crypto_service.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

namespace {

using Json = nlohmann::ordered_json;
// Store key under which the service keeps its JSON key record; the fixture reads it back directly
// to inspect what was written.
const QString recordKey = QString::fromLatin1(CryptoService::keyRecordKey);

class CryptoServiceTest : public ::testing::Test
{
protected:
    // Declared before store so the directory exists when store's file path is built from it, since
    // members are initialised in declaration order.
    QTemporaryDir dir;
    PreferencesStore store{dir.filePath(QStringLiteral("prefs.ini"))};

    Json storedRecord() const
    {
        // Parsing runs with exceptions disabled, so a missing record (value_or gives an empty
        // string) or unparsable text yields a discarded value whose is_object() is false instead
        // of throwing.
        return Json::parse(store.getString(recordKey).value_or(QString()).toStdString(), nullptr, false);
    }
};

// Base64-decodes a string field of the record; get<std::string> throws if the field holds another
// JSON type.
QByteArray decoded(const Json &record, const char *key)
{
    return QByteArray::fromBase64(QByteArray::fromStdString(record[key].get<std::string>()));
}

TEST_F(CryptoServiceTest, FirstStartWritesACompleteKeyRecord)
{
    CryptoService crypto(store);
    const Json record = storedRecord();
    ASSERT_TRUE(record.is_object());

    // ordered_json keeps insertion order, so this compares the exact field order the service
    // wrote, not just the set of names.
    std::vector<std::string> keys;
    for (const auto &item : record.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"identityPublic", "identitySecret", "signingPublic", "signingSecret",
                                              "keyId", "algorithm", "timestamp"}));
    EXPECT_EQ(record["algorithm"], "TweetNaCl-Curve25519-XSalsa20-Poly1305");
    for (const char *key : {"identityPublic", "identitySecret", "signingPublic", "signingSecret"})
        EXPECT_EQ(decoded(record, key).size(), 32) << key;

    const QString keyId = QString::fromStdString(record["keyId"].get<std::string>());
    // 22 characters from the URL-safe Base64 alphabet with no padding, the length that 16 bytes
    // encode to.
    EXPECT_EQ(keyId.size(), 22);
    for (const QChar c : keyId)
        EXPECT_TRUE(c.isLetterOrNumber() || c == u'-' || c == u'_') << keyId.toStdString();
    EXPECT_EQ(keyId, crypto.keyId());
    // Requires exactly three fractional digits and nothing after them, so any zone suffix fails
    // the match.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}$)"))
                    .match(QString::fromStdString(record["timestamp"].get<std::string>()))
                    .hasMatch())
        << "local time without offset";

    // The public halves belong to the stored secrets.
    unsigned char derived[32];
    // The Curve25519 public key recomputed from the stored secret must equal the stored public
    // key.
    crypto_scalarmult_base(derived, reinterpret_cast<const unsigned char *>(decoded(record, "identitySecret").constData()));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(derived), 32), decoded(record, "identityPublic"));
    // The public getters return the record's Base64 text verbatim; 32 bytes encode to 44
    // characters (11 groups of four).
    EXPECT_EQ(crypto.getPublicKeyPem(), QString::fromStdString(record["identityPublic"].get<std::string>()));
    EXPECT_EQ(crypto.getSigningPublicKey(), QString::fromStdString(record["signingPublic"].get<std::string>()));
    EXPECT_EQ(crypto.getPublicKeyPem()->size(), 44);
}

TEST_F(CryptoServiceTest, SecondStartLoadsTheSameKeys)
{
    std::optional<QString> publicKey, signingKey;
    {
        // Scoped so the first service is destroyed before the second one reads the store.
        CryptoService first(store);
        publicKey = first.getPublicKeyPem();
        signingKey = first.getSigningPublicKey();
    }
    const std::string before = store.getString(recordKey)->toStdString();
    CryptoService second(store);
    EXPECT_EQ(second.getPublicKeyPem(), publicKey);
    EXPECT_EQ(second.getSigningPublicKey(), signingKey);
    EXPECT_EQ(store.getString(recordKey)->toStdString(), before) << "a good record is not rewritten";
}

// One repair case: a name that becomes the test-name suffix, and a mutation applied to the parsed
// record.
struct DamagedRecord
{
    const char *name;
    std::function<void(Json &)> damage;
};

class CryptoServiceRepairTest : public CryptoServiceTest, public ::testing::WithParamInterface<DamagedRecord>
{};

TEST_P(CryptoServiceRepairTest, ReplacesADamagedRecordWithAFreshKeyPair)
{
    std::optional<QString> oldKey;
    {
        CryptoService first(store);
        oldKey = first.getPublicKeyPem();
    }
    Json record = storedRecord();
    GetParam().damage(record);
    // A string value is stored raw, so NotJson leaves the text {not json in the store, while other
    // values are stored as their dump, e.g. [1,2] for the array case.
    store.setString(recordKey, QString::fromStdString(record.is_string() ? record.get<std::string>() : record.dump()));

    CryptoService repaired(store);
    ASSERT_TRUE(repaired.hasKeys());
    // A different key shows the damaged record was discarded and a new pair generated, not
    // patched.
    EXPECT_NE(repaired.getPublicKeyPem(), oldKey);
    const Json rewritten = storedRecord();
    ASSERT_TRUE(rewritten.is_object());
    EXPECT_EQ(decoded(rewritten, "identitySecret").size(), 32);
    EXPECT_EQ(QString::fromStdString(rewritten["identityPublic"].get<std::string>()), repaired.getPublicKeyPem());

    // Reloading confirms the repair was written to the store rather than kept only in memory.
    CryptoService reloaded(store);
    EXPECT_EQ(reloaded.getPublicKeyPem(), repaired.getPublicKeyPem());
}

QString base64OfLength(int n)
{
    // Filler bytes of length n; only the decoded length matters to the cases that use it.
    return QString::fromLatin1(QByteArray(n, '\x07').toBase64());
}

// Cases break the record in different ways: the whole value is not an object, a secret has the
// wrong length (31 or 64 instead of 32 bytes), a secret is not Base64 or not a string, or a
// required field is removed.
INSTANTIATE_TEST_SUITE_P(
    Records, CryptoServiceRepairTest,
    ::testing::Values(
        DamagedRecord{"NotJson", [](Json &r) { r = "{not json"; }},
        DamagedRecord{"Array", [](Json &r) { r = Json::array({1, 2}); }},
        DamagedRecord{"IdentitySecret31Bytes", [](Json &r) { r["identitySecret"] = base64OfLength(31).toStdString(); }},
        DamagedRecord{"SigningSecret64Bytes", [](Json &r) { r["signingSecret"] = base64OfLength(64).toStdString(); }},
        DamagedRecord{"IdentitySecretNotBase64", [](Json &r) { r["identitySecret"] = "***"; }},
        DamagedRecord{"IdentitySecretNumber", [](Json &r) { r["identitySecret"] = 7; }},
        DamagedRecord{"KeyIdMissing", [](Json &r) { r.erase("keyId"); }},
        DamagedRecord{"SigningSecretMissing", [](Json &r) { r.erase("signingSecret"); }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CryptoServiceTest, FingerprintIsTheFirstEightBytesOfThePublicKey)
{
    CryptoService crypto(store);
    const QString fingerprint = *crypto.getPublicKeyFingerprint();
    // Eight bytes encode to 12 characters: two full groups of three give 8, and the last two bytes
    // give 4 with one '=' pad.
    EXPECT_EQ(fingerprint.size(), 12);
    EXPECT_TRUE(fingerprint.endsWith(u'='));
    EXPECT_EQ(CryptoTestPeer::fromBase64(fingerprint), CryptoTestPeer::fromBase64(*crypto.getPublicKeyPem()).left(8));
}

TEST_F(CryptoServiceTest, RefusesUnusablePeerKeysAndKeepsTheStoredOne)
{
    CryptoService crypto(store);
    const CryptoTestPeer peer;
    ASSERT_TRUE(crypto.storePeerPublicKey(QStringLiteral("kept"), peer.publicKey()));
    // Captured once so every refused store below can be checked against it.
    const auto keptBox = crypto.getSessionKey(QStringLiteral("kept"));

    const QString zeroPoint = QString::fromLatin1(QByteArray(32, '\0').toBase64());
    // Inputs are empty, non-Base64 characters, decoded lengths one either side of 32, an embedded
    // space, and all-zero bytes.
    for (const QString &bad : {QString(), QStringLiteral("not base64!"), base64OfLength(31), base64OfLength(33),
                               QStringLiteral("AAAA AAAA"), zeroPoint}) {
        SCOPED_TRACE(bad.toStdString());
        EXPECT_FALSE(crypto.storePeerPublicKey(QStringLiteral("fresh"), bad));
        EXPECT_FALSE(crypto.hasEncryptedConnection(QStringLiteral("fresh")));
        EXPECT_FALSE(crypto.getSessionKey(QStringLiteral("fresh")));
        // A refused key must not replace the existing entry for kept, and kept's session key must
        // stay identical.
        EXPECT_FALSE(crypto.storePeerPublicKey(QStringLiteral("kept"), bad));
        EXPECT_EQ(crypto.getPeerPublicKeyPem(QStringLiteral("kept")), peer.publicKey());
        EXPECT_EQ(crypto.getSessionKey(QStringLiteral("kept")), keptBox);
        // zeroPoint is checked only as a box key; signing-key refusal is exercised for the other
        // inputs.
        if (bad != zeroPoint) {
            EXPECT_FALSE(crypto.storePeerSigningKey(QStringLiteral("fresh"), bad));
        }
    }
    EXPECT_FALSE(crypto.hasEncryptedConnection(QStringLiteral("never-seen")));
}

TEST_F(CryptoServiceTest, SessionBoxIsTheSharedKeyBothSidesCompute)
{
    CryptoService crypto(store);
    const CryptoTestPeer peer;
    crypto.storePeerPublicKey(QStringLiteral("dev"), peer.publicKey());
    ASSERT_TRUE(crypto.hasEncryptedConnection(QStringLiteral("dev")));

    // Sealed here, opened by a plain crypto_box_open_easy on the device's side, and back.
    const auto sealed = crypto.encryptMessage(QStringLiteral("dev"), QStringLiteral("héllo ✓"));
    ASSERT_TRUE(sealed);
    // The service reports the nonce under both names, with equal values.
    EXPECT_EQ(sealed->iv, sealed->nonce);
    EXPECT_EQ(CryptoTestPeer::fromBase64(sealed->iv).size(), 24);
    // The ciphertext is the plaintext plus a 16-byte tag, e.g. the 10 UTF-8 bytes of héllo ✓ give
    // 26.
    EXPECT_EQ(CryptoTestPeer::fromBase64(sealed->ciphertext).size(), QByteArray("héllo ✓").size() + 16);
    // Opening on the peer side with the desktop public key shows that both sides derived the same
    // shared box.
    EXPECT_EQ(peer.open(*crypto.getPublicKeyPem(), sealed->ciphertext, sealed->iv), QByteArray("héllo ✓"));

    const auto [ciphertext, iv] = peer.seal(*crypto.getPublicKeyPem(), QByteArray("réponse"));
    EXPECT_EQ(crypto.decryptMessage(QStringLiteral("dev"), ciphertext, iv), QStringLiteral("réponse"));
}

TEST_F(CryptoServiceTest, SealingTwiceNeverRepeatsANonce)
{
    CryptoService crypto(store);
    const CryptoTestPeer peer;
    crypto.storePeerPublicKey(QStringLiteral("dev"), peer.publicKey());
    const auto a = crypto.encryptMessage(QStringLiteral("dev"), QStringLiteral("same"));
    const auto b = crypto.encryptMessage(QStringLiteral("dev"), QStringLiteral("same"));
    ASSERT_TRUE(a && b);
    // Equal plaintexts produce different output only because each call draws a fresh nonce.
    EXPECT_NE(a->iv, b->iv);
    EXPECT_NE(a->ciphertext, b->ciphertext);
}

QString flipBit(const QString &base64, int byte)
{
    QByteArray bytes = CryptoTestPeer::fromBase64(base64);
    // XOR with 0x01 flips the low bit of one decoded byte, and re-encoding keeps the Base64 well
    // formed, so only authentication can reject the result.
    bytes[byte] = char(bytes[byte] ^ 0x01);
    return CryptoTestPeer::toBase64(bytes);
}

TEST_F(CryptoServiceTest, OpeningRefusesEverythingThatIsNotAnAuthenticSealedItem)
{
    CryptoService crypto(store);
    const CryptoTestPeer peer, stranger;
    crypto.storePeerPublicKey(QStringLiteral("dev"), peer.publicKey());
    crypto.storePeerPublicKey(QStringLiteral("other"), stranger.publicKey());
    const QString desktop = *crypto.getPublicKeyPem();
    const auto [ciphertext, iv] = peer.seal(desktop, QByteArray("payload"));
    const auto [notUtf8, notUtf8Iv] = peer.seal(desktop, QByteArray("\xff\xfe\x80", 3));
    const auto [tagOnly, tagOnlyIv] = peer.seal(desktop, QByteArray());

    struct Case
    {
        const char *name;
        QString device, ciphertext, iv;
        bool binaryOpens;
    };
    // Byte 3 falls inside the leading 16-byte tag and byte 20 inside the body, since payload seals
    // to 7 + 16 = 23 bytes. The Base64 cases show that decoding is strict: 23 bytes encode to 32
    // characters ending in one '=', and dropping it, inserting a newline or prefixing padded data
    // is refused.
    const std::vector<Case> cases{
        {"flipped ciphertext bit", QStringLiteral("dev"), flipBit(ciphertext, 20), iv, false},
        {"flipped tag bit", QStringLiteral("dev"), flipBit(ciphertext, 3), iv, false},
        {"flipped nonce bit", QStringLiteral("dev"), ciphertext, flipBit(iv, 0), false},
        {"23-byte nonce", QStringLiteral("dev"), ciphertext, CryptoTestPeer::toBase64(CryptoTestPeer::fromBase64(iv).left(23)), false},
        {"15-byte ciphertext", QStringLiteral("dev"), CryptoTestPeer::toBase64(QByteArray(15, 'x')), iv, false},
        {"bad Base64 ciphertext", QStringLiteral("dev"), QStringLiteral("@@@@"), iv, false},
        {"bad Base64 iv", QStringLiteral("dev"), ciphertext, QStringLiteral("###"), false},
        {"unpadded ciphertext", QStringLiteral("dev"), QString(ciphertext).remove(u'='), iv, false},
        {"line break in ciphertext", QStringLiteral("dev"), ciphertext.left(8) + u'\n' + ciphertext.mid(8), iv, false},
        {"padding inside ciphertext", QStringLiteral("dev"), QStringLiteral("AA==") + ciphertext, iv, false},
        {"unknown device", QStringLiteral("nobody"), ciphertext, iv, false},
        {"another device's box", QStringLiteral("other"), ciphertext, iv, false},
        {"invalid UTF-8 text", QStringLiteral("dev"), notUtf8, notUtf8Iv, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(crypto.decryptMessage(c.device, c.ciphertext, c.iv));
        const auto binary = QCoro::waitFor(crypto.decryptBinaryData(c.device, c.ciphertext, c.iv));
        // Only the invalid UTF-8 case opens as binary, because its bytes authenticate and only the
        // text path rejects them.
        EXPECT_EQ(binary.has_value(), c.binaryOpens);
    }
    // An empty plaintext opens to an empty string, which is distinct from the nullopt returned on
    // failure.
    EXPECT_EQ(crypto.decryptMessage(QStringLiteral("dev"), tagOnly, tagOnlyIv), QString());
}

TEST_F(CryptoServiceTest, BinaryDataRoundTripsInSmallAndLargeChunks)
{
    CryptoService crypto(store);
    const CryptoTestPeer peer;
    crypto.storePeerPublicKey(QStringLiteral("dev"), peer.publicKey());
    const QString desktop = *crypto.getPublicKeyPem();

    // Sizes cover an empty payload, a small one and 5 MiB, each filled with random bytes.
    for (const qsizetype size : {qsizetype(0), qsizetype(1000), qsizetype(5 * 1024 * 1024)}) {
        SCOPED_TRACE(size);
        QByteArray data(size, Qt::Uninitialized);
        randombytes_buf(data.data(), size_t(data.size()));
        const auto sealed = QCoro::waitFor(crypto.encryptBinaryData(QStringLiteral("dev"), data));
        ASSERT_TRUE(sealed);
        EXPECT_EQ(peer.open(desktop, sealed->ciphertext, sealed->iv), data);

        const auto [ciphertext, iv] = peer.seal(desktop, data);
        EXPECT_EQ(QCoro::waitFor(crypto.decryptBinaryData(QStringLiteral("dev"), ciphertext, iv)), data);
        EXPECT_FALSE(QCoro::waitFor(crypto.decryptBinaryData(QStringLiteral("dev"), flipBit(ciphertext, 0), iv)));

        // The byte-array variants speak the same format.
        const auto chunk = QCoro::waitFor(crypto.sealChunk(QStringLiteral("dev"), data));
        ASSERT_TRUE(chunk);
        // Chunk results are Base64 text held in byte arrays, so a Latin-1 conversion bridges them
        // to the string-based peer calls.
        EXPECT_EQ(peer.open(desktop, QString::fromLatin1(chunk->ciphertext), QString::fromLatin1(chunk->iv)), data);
        EXPECT_EQ(QCoro::waitFor(crypto.openChunk(QStringLiteral("dev"), ciphertext.toLatin1(), iv.toLatin1())), data);
        EXPECT_FALSE(QCoro::waitFor(crypto.openChunk(QStringLiteral("dev"), flipBit(ciphertext, 0).toLatin1(), iv.toLatin1())));
    }
    // Sealing for a device with no stored key fails instead of producing output.
    EXPECT_FALSE(QCoro::waitFor(crypto.encryptBinaryData(QStringLiteral("nobody"), QByteArray("x"))));
}

TEST_F(CryptoServiceTest, SignaturesAreStandardEd25519)
{
    CryptoService crypto(store);
    const CryptoTestPeer peer, stranger;
    const QString text = QStringLiteral("challenge_1_2 ✓");

    const auto ours = crypto.signData(text);
    ASSERT_TRUE(ours);
    // Ed25519 signatures are 64 bytes, and the peer verifies them against the service's signing
    // public key.
    EXPECT_EQ(CryptoTestPeer::fromBase64(*ours).size(), 64);
    EXPECT_TRUE(CryptoTestPeer::verify(*crypto.getSigningPublicKey(), text.toUtf8(), *ours));

    crypto.storePeerSigningKey(QStringLiteral("dev"), peer.signingPublicKey());
    const QString good = peer.sign(text.toUtf8());
    struct Case
    {
        const char *name;
        QString device, text, signature;
        bool valid;
    };
    const std::vector<Case> cases{
        {"valid", QStringLiteral("dev"), text, good, true},
        {"other text", QStringLiteral("dev"), text + u'!', good, false},
        {"63-byte signature", QStringLiteral("dev"), text, CryptoTestPeer::toBase64(CryptoTestPeer::fromBase64(good).left(63)), false},
        {"flipped signature bit", QStringLiteral("dev"), text, flipBit(good, 10), false},
        {"not Base64", QStringLiteral("dev"), text, QStringLiteral("%%%"), false},
        {"someone else's key", QStringLiteral("dev"), text, stranger.sign(text.toUtf8()), false},
        {"device without signing key", QStringLiteral("nobody"), text, good, false},
    };
    // Only the untouched signature over the original text, checked with dev's stored signing key,
    // verifies; truncated, altered, foreign and unknown-device cases all return false.
    for (const auto &c : cases)
        EXPECT_EQ(crypto.verifySignature(c.device, c.text, c.signature), c.valid) << c.name;
}

TEST_F(CryptoServiceTest, NewKeyPairRecomputesTheBoxesOfKnownDevices)
{
    CryptoService crypto(store);
    const CryptoTestPeer peer;
    crypto.storePeerPublicKey(QStringLiteral("dev"), peer.publicKey());
    const auto oldKey = crypto.getPublicKeyPem();

    // Rotation must rebuild the session box for dev, so the sealed message opens with the new
    // public key.
    ASSERT_TRUE(QCoro::waitFor(crypto.generateNewKeyPair()));
    ASSERT_NE(crypto.getPublicKeyPem(), oldKey);
    const auto sealed = crypto.encryptMessage(QStringLiteral("dev"), QStringLiteral("after"));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(peer.open(*crypto.getPublicKeyPem(), sealed->ciphertext, sealed->iv), QByteArray("after"));
    // A fresh service on the same store loads the rotated key, showing that rotation was
    // persisted.
    CryptoService reloaded(store);
    EXPECT_EQ(reloaded.getPublicKeyPem(), crypto.getPublicKeyPem());
}

} // namespace
