// Seal/open throughput of CryptoService: 1 KiB chat texts (synchronous, on the event loop) and
// 5 MiB file chunks (thread pool, awaited; as byte arrays and as texts), plus the whole envelope path for a 1 KiB message.
// Figures include the Base64 coding that every sealed item travels in.
#include "config/preferences_store.h"
#include "services/crypto_service.h"
#include "services/web_server/encrypted_envelope.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <sodium.h>

namespace {

const QString device = QStringLiteral("web_bench");

struct Fixture
{
    QTemporaryDir dir;
    PreferencesStore store{dir.filePath(QStringLiteral("prefs.ini"))};
    CryptoService crypto{store};
    std::array<unsigned char, crypto_box_PUBLICKEYBYTES> peerPublic{};
    std::array<unsigned char, crypto_box_SECRETKEYBYTES> peerSecret{};

    Fixture()
    {
        crypto_box_keypair(peerPublic.data(), peerSecret.data());
        crypto.storePeerPublicKey(device, CryptoService::toBase64(peerPublic.data(), peerPublic.size()));
    }
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

QByteArray randomBytes(qsizetype size)
{
    QByteArray data(size, Qt::Uninitialized);
    randombytes_buf(data.data(), size_t(data.size()));
    return data;
}

void BM_SealText1KiB(benchmark::State &state)
{
    auto &f = fixture();
    const QString text = QString::fromLatin1(randomBytes(768).toBase64()); // 1024 characters
    for (auto _ : state)
        benchmark::DoNotOptimize(f.crypto.encryptMessage(device, text));
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_SealText1KiB);

void BM_OpenText1KiB(benchmark::State &state)
{
    auto &f = fixture();
    const QString text = QString::fromLatin1(randomBytes(768).toBase64());
    const auto sealed = *f.crypto.encryptMessage(device, text);
    for (auto _ : state)
        benchmark::DoNotOptimize(f.crypto.decryptMessage(device, sealed.ciphertext, sealed.iv));
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_OpenText1KiB);

// File chunks as the transfer code handles them: Base64 kept as ASCII bytes.
void BM_SealChunk5MiB(benchmark::State &state)
{
    auto &f = fixture();
    const QByteArray chunk = randomBytes(5 * 1024 * 1024);
    for (auto _ : state)
        benchmark::DoNotOptimize(QCoro::waitFor(f.crypto.sealChunk(device, chunk)));
    state.SetBytesProcessed(state.iterations() * chunk.size());
}
BENCHMARK(BM_SealChunk5MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenChunk5MiB(benchmark::State &state)
{
    auto &f = fixture();
    const QByteArray chunk = randomBytes(5 * 1024 * 1024);
    const auto sealed = *QCoro::waitFor(f.crypto.sealChunk(device, chunk));
    for (auto _ : state)
        benchmark::DoNotOptimize(QCoro::waitFor(f.crypto.openChunk(device, sealed.ciphertext, sealed.iv)));
    state.SetBytesProcessed(state.iterations() * chunk.size());
}
BENCHMARK(BM_OpenChunk5MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same through the text-typed interface (Base64 as QString).
void BM_EncryptBinaryData5MiB(benchmark::State &state)
{
    auto &f = fixture();
    const QByteArray chunk = randomBytes(5 * 1024 * 1024);
    for (auto _ : state)
        benchmark::DoNotOptimize(QCoro::waitFor(f.crypto.encryptBinaryData(device, chunk)));
    state.SetBytesProcessed(state.iterations() * chunk.size());
}
BENCHMARK(BM_EncryptBinaryData5MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecryptBinaryData5MiB(benchmark::State &state)
{
    auto &f = fixture();
    const QByteArray chunk = randomBytes(5 * 1024 * 1024);
    const auto sealed = *QCoro::waitFor(f.crypto.encryptBinaryData(device, chunk));
    for (auto _ : state)
        benchmark::DoNotOptimize(QCoro::waitFor(f.crypto.decryptBinaryData(device, sealed.ciphertext, sealed.iv)));
    state.SetBytesProcessed(state.iterations() * chunk.size());
}
BENCHMARK(BM_DecryptBinaryData5MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Our side of one chat text each way: seal + sign into an envelope, and open one (parse,
// expiry, replay check, open, JSON parse, signature check).
void BM_EnvelopeRoundTrip1KiB(benchmark::State &state)
{
    auto &f = fixture();
    EncryptedEnvelope envelope(f.crypto, [] { return QStringLiteral("server_bench"); });
    const nlohmann::ordered_json message{{"type", "text"}, {"id", "m"}, {"content", std::string(1024, 'a')},
                                         {"senderId", device.toStdString()}};
    // A device whose keys are the desktop's own reflect back; fine for timing our side.
    const QString selfId = QStringLiteral("self");
    nlohmann::ordered_json handshake{{"type", "handshake"},
                                     {"senderId", selfId.toStdString()},
                                     {"publicKey", f.crypto.getPublicKeyPem()->toStdString()},
                                     {"signingPublicKey", f.crypto.getSigningPublicKey()->toStdString()}};
    envelope.handleHandshake(QStringLiteral("c"), true, handshake);
    for (auto _ : state) {
        const auto sealed = envelope.sealForDevice(selfId, message);
        auto frame = nlohmann::ordered_json::parse(sealed.text.toStdString());
        frame["senderId"] = selfId.toStdString();
        benchmark::DoNotOptimize(envelope.openEnvelope(QStringLiteral("c"), true, frame));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnvelopeRoundTrip1KiB);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
