// Reads one JSON command per line on stdin and answers one JSON line on stdout, so that tests
// written against an independent NaCl implementation can exercise the desktop's crypto code.
//
//   {"cmd":"keys"}                                         -> {"publicKey","signingPublicKey","fingerprint"}
//   {"cmd":"storePeer","deviceId","publicKey","signingPublicKey"?} -> {"ok"}
//   {"cmd":"seal","deviceId","text"}                       -> {"ciphertext","iv"} | {"error"}
//   {"cmd":"open","deviceId","ciphertext","iv"}            -> {"text": text | null}
//   {"cmd":"sealBinary","deviceId","data"(Base64)}         -> {"ciphertext","iv"} | {"error"}
//   {"cmd":"openBinary","deviceId","ciphertext","iv"}      -> {"data": Base64 | null}
//   {"cmd":"sign","text"}                                  -> {"signature"}
//   {"cmd":"verify","deviceId","text","signature"}         -> {"valid"}
//   {"cmd":"handshake","connectionId","admitted","message"} -> {"reply": text | null}
//   {"cmd":"openEnvelope","connectionId","admitted","frame"} -> {"message": object | null, "reply": text | null}
//   {"cmd":"sealEnvelope","deviceId","message"}            -> {"status","text"}
#include "config/preferences_store.h"
#include "services/crypto_service.h"
#include "services/web_server/encrypted_envelope.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using Json = nlohmann::ordered_json;

// Gives an empty QString when the key is missing or its value is not a string, so an omitted
// "deviceId" still reaches the crypto calls, as an empty id.
QString str(const Json &command, const char *key)
{
    const auto it = command.find(key);
    return it != command.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// An empty optional becomes JSON null, which gives the "text | null" style answers listed above.
Json textOrNull(const std::optional<QString> &value)
{
    return value ? Json(value->toStdString()) : Json(nullptr);
}

// A failed seal answers {"error"} instead of null, so callers tell failure apart by the missing
// "ciphertext" key.
Json sealedJson(const std::optional<CryptoService::SealedData> &sealed)
{
    if (!sealed)
        return Json{{"error", "sealing failed"}};
    return Json{{"ciphertext", sealed->ciphertext.toStdString()}, {"iv", sealed->iv.toStdString()}};
}

// Each command maps to one CryptoService or EncryptedEnvelope call, and the result is reshaped
// into the answer object; a missing "cmd" reads as "" and ends at "unknown command".
Json run(CryptoService &crypto, EncryptedEnvelope &envelope, const Json &command)
{
    const std::string cmd = command.value("cmd", "");
    if (cmd == "keys")
        return Json{{"publicKey", textOrNull(crypto.getPublicKeyPem())},
                    {"signingPublicKey", textOrNull(crypto.getSigningPublicKey())},
                    {"fingerprint", textOrNull(crypto.getPublicKeyFingerprint())}};
    if (cmd == "storePeer") {
        bool ok = crypto.storePeerPublicKey(str(command, "deviceId"), str(command, "publicKey"));
        if (command.contains("signingPublicKey"))
            ok = crypto.storePeerSigningKey(str(command, "deviceId"), str(command, "signingPublicKey")) && ok;
        return Json{{"ok", ok}};
    }
    if (cmd == "seal")
        return sealedJson(crypto.encryptMessage(str(command, "deviceId"), str(command, "text")));
    if (cmd == "open")
        return Json{{"text", textOrNull(crypto.decryptMessage(str(command, "deviceId"), str(command, "ciphertext"),
                                                              str(command, "iv")))}};
    if (cmd == "sealBinary") {
        const QByteArray data = QByteArray::fromBase64(str(command, "data").toLatin1());
        // QCoro::waitFor runs the coroutine to completion in a nested event loop, so the tool
        // stays line-by-line synchronous.
        return sealedJson(QCoro::waitFor(crypto.encryptBinaryData(str(command, "deviceId"), data)));
    }
    if (cmd == "openBinary") {
        const auto data = QCoro::waitFor(
            crypto.decryptBinaryData(str(command, "deviceId"), str(command, "ciphertext"), str(command, "iv")));
        // Null means decryption failed; otherwise the plaintext goes back in Base64.
        return Json{{"data", data ? Json(data->toBase64().toStdString()) : Json(nullptr)}};
    }
    if (cmd == "sign")
        return Json{{"signature", textOrNull(crypto.signData(str(command, "text")))}};
    if (cmd == "verify")
        return Json{{"valid", crypto.verifySignature(str(command, "deviceId"), str(command, "text"),
                                                     str(command, "signature"))}};
    if (cmd == "handshake") {
        // A missing "admitted" counts as false and a missing "message" as an empty object, so a
        // bare command still reaches the handshake code.
        const auto outcome = envelope.handleHandshake(str(command, "connectionId"), command.value("admitted", false),
                                                      command.value("message", Json::object()));
        return Json{{"reply", textOrNull(outcome.reply)}};
    }
    if (cmd == "openEnvelope") {
        const auto outcome = envelope.openEnvelope(str(command, "connectionId"), command.value("admitted", false),
                                                   command.value("frame", Json::object()));
        // "message" and "reply" are filled independently: an outcome may carry a reply, a message,
        // both or neither.
        return Json{{"message", outcome.message ? *outcome.message : Json(nullptr)},
                    {"reply", textOrNull(outcome.reply)}};
    }
    if (cmd == "sealEnvelope") {
        const auto outcome = envelope.sealForDevice(str(command, "deviceId"), command.value("message", Json()));
        // Any status other than Sealed is reported as "refused"; "text" is sent either way.
        const char *status = outcome.status == EncryptedEnvelope::SealStatus::Sealed ? "sealed" : "refused";
        return Json{{"status", status}, {"text", outcome.text.toStdString()}};
    }
    return Json{{"error", "unknown command"}};
}

} // namespace

int main(int argc, char **argv)
{
    // The QCoro::waitFor calls in run() spin QEventLoops, which need this application object to
    // exist.
    QCoreApplication app(argc, argv);
    // Keys live in a throw-away store; log lines stay on stderr.
    QTemporaryDir dir;
    // The store sits in a fresh temporary directory that is removed on exit, so nothing written to
    // it carries over to the next run.
    PreferencesStore store(dir.filePath(QStringLiteral("prefs.ini")));
    CryptoService crypto(store);
    // The envelope asks this callback for the server's own id, which here is always the same fixed
    // string.
    EncryptedEnvelope envelope(crypto, [] { return QStringLiteral("server_crypto_tool"); });

    std::string line;
    while (std::getline(std::cin, line)) {
        // Blank lines get no answer at all, so a caller must not wait for one after sending them.
        if (line.empty())
            continue;
        // With exceptions off, bad JSON yields a discarded value that fails is_object(), so the
        // line is answered with an error and the loop goes on.
        const Json command = Json::parse(line, nullptr, false);
        const Json answer = command.is_object() ? run(crypto, envelope, command) : Json{{"error", "not a JSON object"}};
        // std::endl flushes, so a test reading one line per command sees each answer at once.
        std::cout << answer.dump() << std::endl;
    }
    return 0;
}
