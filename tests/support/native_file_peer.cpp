/*
 * Plays the device side of file transfers for tests over a paired TestWsClient. NativeUpload reads
 * a local file chunk by chunk, announces it, then keeps a window of chunks in flight. Each
 * "chunk_received" reply either confirms a chunk or has it sent again. The upload state lives in
 * m_next (the next new index), m_inFlight (sent, not yet answered), m_confirmed, m_unconfirmed
 * (left over from a lost connection) and m_prepared (pre-built frames). NativeReceive answers a
 * desktop-initiated "file_info", writes every intact chunk at its offset and confirms the whole
 * file on "transfer_complete". Both sides poll with zero time-outs between event-loop waits.
 */
#include "native_file_peer.h"

#include "services/file_service/file_chunk.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <algorithm>

namespace {

using Json = TestWsClient::Json;

// The timestamp put on every outgoing transfer message, in UTC with milliseconds.
std::string now()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
}

// Keeps queued outgoing bytes bounded, as a browser's WebSocket does.
constexpr qint64 maxQueuedBytes = 8 * 1024 * 1024;

} // namespace

NativeUpload::NativeUpload(TestWsClient &client, const QString &filePath, Path path, qint64 chunkSize)
    : m_client(&client)
    , m_file(filePath)
    , m_path(path)
    , m_chunkSize(chunkSize)
    , m_transferId(FileChunk::generateTransferId())
{
    // Number of chunks by rounding up: a 2.5 MiB file with 1 MiB chunks gives (2.5 + 1 - 1) / 1 =
    // 3 chunks, and an empty file gives 0. When the file cannot be opened the count stays 0 and
    // announce returns false.
    if (m_file.open(QIODevice::ReadOnly))
        m_totalChunks = (m_file.size() + m_chunkSize - 1) / m_chunkSize;
}

bool NativeUpload::announce(int timeoutMs)
{
    if (!m_file.isOpen())
        return false;
    // Only the last path segment goes out as the filename, so "/tmp/a/b.bin" is announced as
    // "b.bin".
    m_client->sendJson(m_client->seal(Json{{"type", "file_info"},
                                         {"transferId", m_transferId.toStdString()},
                                         {"filename", m_file.fileName().section(QLatin1Char('/'), -1).toStdString()},
                                         {"size", m_file.size()},
                                         {"totalChunks", m_totalChunks},
                                         {"chunkSize", m_chunkSize},
                                         {"senderId", m_client->deviceId().toStdString()},
                                         {"receiverId", m_client->desktopId().toStdString()},
                                         {"timestamp", now()}}));
    const auto ack = m_client->waitForSealed(QStringLiteral("file_info_ack"), timeoutMs);
    // The ack counts only if it names this transfer and explicitly accepts it; a time-out, another
    // transfer's ack or a refusal all give false.
    return ack && (*ack)["transferId"] == m_transferId.toStdString() && (*ack)["accepted"] == true;
}

QByteArray NativeUpload::encodeChunk(qint64 index)
{
    // One buffer for every chunk read: the client's own allocations stay out of the figures.
    m_buffer.resize(m_chunkSize);
    // Chunk index maps to byte offset index * chunkSize; the last chunk may be short, e.g. index 2
    // of a 2.5 MiB file reads 0.5 MiB at offset 2 MiB.
    qint64 got = -1;
    if (m_file.seek(index * m_chunkSize))
        got = m_file.read(m_buffer.data(), m_chunkSize);
    // A failed seek or read, or zero bytes from a non-empty file (an index past the end), yields
    // an empty result, which sendChunk treats as failure.
    if (got < 0 || (got == 0 && m_file.size() > 0))
        return {};
    // The view points into m_buffer, so it must be used up before the next encodeChunk resizes and
    // refills that buffer.
    const QByteArrayView bytes(m_buffer.constData(), got);
    Json meta{{"transferId", m_transferId.toStdString()},
              {"chunkIndex", index},
              {"chunkSize", got},
              {"offset", index * m_chunkSize},
              {"isLast", index == m_totalChunks - 1},
              {"checksum", FileChunk::calculateChunkHash(bytes).toStdString()},
              {"senderId", m_client->deviceId().toStdString()},
              {"receiverId", m_client->desktopId().toStdString()},
              {"timestamp", now()}};
    // Frames path: the metadata goes sealed in a text frame, immediately followed by a binary
    // frame holding FileChunk's header and then the chunk bytes, both returned as one byte string.
    if (m_path == Path::frames) {
        meta["type"] = "file_chunk_meta";
        return TestWsClient::encodeFrame(0x1, QByteArray::fromStdString(m_client->seal(meta).dump()))
            + TestWsClient::encodeFrame(0x2, FileChunk::frameHeader(m_transferId, quint32(index), quint32(got)), bytes);
    }
    meta["type"] = "encrypted_file_chunk";
    // Written around the base64 by hand: a browser's JSON.stringify does this in native code,
    // far faster than a general JSON writer here.
    const auto [ciphertext, iv] = m_client->sealRaw(bytes);
    QByteArray payload = QByteArray::fromStdString(meta.dump());
    // Drops the closing brace of the dumped metadata so the ciphertext and iv fields can be
    // appended and the object closed again; the result is then sealed once more as a whole by
    // sealText.
    payload.chop(1);
    payload.reserve(payload.size() + ciphertext.size() + iv.size() + 32);
    for (const QByteArray &part : {QByteArray(R"(,"ciphertext":")"), ciphertext, QByteArray(R"(","iv":")"), iv,
                                   QByteArray(R"("})")})
        payload.append(part);
    return TestWsClient::encodeFrame(0x1, m_client->sealText(payload));
}

void NativeUpload::prepareAll()
{
    // Fills m_prepared with every chunk's wire bytes. sendChunk takes each one out, so a prepared
    // chunk is used at most once.
    m_prepared.clear();
    for (qint64 index = 0; index < m_totalChunks; ++index)
        m_prepared.insert(index, encodeChunk(index));
}

bool NativeUpload::sendChunk(qint64 index)
{
    // A prepared chunk goes once; a re-send is sealed afresh (the desktop drops replays).
    QByteArray wire = m_prepared.take(index);
    // No prepared copy (never prepared, or already sent once) means the chunk is encoded now with
    // a fresh seal.
    if (wire.isEmpty())
        wire = encodeChunk(index);
    if (wire.isEmpty())
        return false;
    m_client->writeEncoded(wire);
    m_inFlight.insert(index);
    // After each write, waits until at most 8 MiB are still queued on the socket; false when the
    // connection closes first or the wait times out.
    return m_client->drainTo(maxQueuedBytes);
}

bool NativeUpload::takeReplies()
{
    // A zero time-out looks only at what has already arrived, without running the event loop.
    // Replies for another transfer, with a non-integer index, or for a chunk not in flight
    // (duplicates, or replies to chunks sent before resumeOn) are skipped.
    while (const auto reply = m_client->waitForSealed(QStringLiteral("chunk_received"), 0)) {
        if ((*reply)["transferId"] != m_transferId.toStdString() || !(*reply)["chunkIndex"].is_number_integer())
            continue;
        const qint64 index = (*reply)["chunkIndex"].get<qint64>();
        if (!m_inFlight.remove(index))
            continue;
        if ((*reply)["checksumMatch"] == true) {
            m_confirmed.insert(index);
        } else {
            // A refused chunk is sent again at once and stays in flight, so it keeps its place in
            // the window.
            ++m_resent;
            sendChunk(index);
        }
    }
    // A cancel is kept for good: every later takeReplies returns false and waitForOutcome returns
    // it.
    if (const auto cancel = m_client->waitForSealed(QStringLiteral("cancel_transfer"), 0))
        m_cancelled = cancel;
    return !m_cancelled;
}

bool NativeUpload::sendChunks(qint64 count, int window, int timeoutMs)
{
    // The end index of this call: with 10 chunks, m_next at 4 and count 3, last is min(10, 7) = 7;
    // a negative count runs to the end.
    const qint64 last = count < 0 ? m_totalChunks : qMin(m_totalChunks, m_next + count);
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (!takeReplies() || m_client->isClosed() || timer.elapsed() > timeoutMs)
            return false;
        // Checked after the replies were taken: the last ones may have just come in.
        if (m_next >= last && m_inFlight.isEmpty() && m_unconfirmed.isEmpty())
            return true;
        // Chunks left unconfirmed by resumeOn go before any new chunk, each only while the window
        // has room.
        if (!m_unconfirmed.isEmpty() && m_inFlight.size() < window) {
            if (!sendChunk(m_unconfirmed.takeFirst()))
                return false;
            continue;
        }
        if (m_next < last && m_inFlight.size() < window) {
            if (!sendChunk(m_next++))
                return false;
            continue;
        }
        // Nothing could be sent, so waits for any new message or a close, for at most a second at
        // a time. The overall time-out is therefore checked at least once a second.
        const qint64 arrived = m_client->messagesArrived();
        TestWsClient::waitUntil([&] { return m_client->isClosed() || m_client->messagesArrived() != arrived; }, 1000);
    }
}

std::optional<Json> NativeUpload::waitForOutcome(int timeoutMs)
{
    // A cancel already seen by takeReplies is returned at once, without waiting.
    if (m_cancelled)
        return m_cancelled;
    std::optional<Json> outcome;
    TestWsClient::waitUntil(
        [&] {
            outcome = m_client->waitForSealed(QStringLiteral("transfer_confirmed"), 0);
            if (!outcome)
                outcome = m_client->waitForSealed(QStringLiteral("cancel_transfer"), 0);
            // Stops as soon as either outcome is there or the connection closes; on a time-out or
            // close without an outcome the result stays empty.
            return outcome.has_value() || m_client->isClosed();
        },
        timeoutMs);
    return outcome;
}

void NativeUpload::cancel(const QString &reason)
{
    // Sent without waiting for any answer.
    m_client->sendJson(m_client->seal(Json{{"type", "cancel_transfer"},
                                         {"transferId", m_transferId.toStdString()},
                                         {"reason", reason.toStdString()},
                                         {"senderId", m_client->deviceId().toStdString()},
                                         {"receiverId", m_client->desktopId().toStdString()},
                                         {"timestamp", now()}}));
}

void NativeUpload::resumeOn(TestWsClient &client)
{
    m_client = &client;
    // Chunks still in flight on the lost connection become the unconfirmed list, in ascending
    // order. Confirmed chunks and m_next are kept, so sendChunks continues where the upload
    // stopped.
    m_unconfirmed = m_inFlight.values();
    std::sort(m_unconfirmed.begin(), m_unconfirmed.end());
    m_inFlight.clear();
}

std::optional<QString> NativeUpload::run(int window, int timeoutMs)
{
    if (!announce() || !sendChunks(-1, window, timeoutMs))
        return std::nullopt;
    const auto outcome = waitForOutcome();
    // Success needs a "transfer_confirmed" with success true and a string filePath; a cancel or
    // anything else gives nothing.
    if (!outcome || (*outcome)["type"] != "transfer_confirmed" || (*outcome)["success"] != true
        || !(*outcome)["filePath"].is_string())
        return std::nullopt;
    return QString::fromStdString((*outcome)["filePath"].get<std::string>());
}

std::optional<Json> NativeReceive::run(const QString &destination, int timeoutMs)
{
    const auto info = m_client.waitForSealed(QStringLiteral("file_info"), timeoutMs);
    // Without a string transferId and an integer totalChunks the announcement cannot be used, and
    // nothing is answered.
    if (!info || !(*info)["transferId"].is_string() || !(*info)["totalChunks"].is_number_integer())
        return std::nullopt;
    const std::string transferId = (*info)["transferId"];
    const qint64 totalChunks = (*info)["totalChunks"];
    // Every reply carries this transfer's id, both device ids and a timestamp, and goes out
    // sealed.
    const auto reply = [&](Json message) {
        message["transferId"] = transferId;
        message["senderId"] = m_client.deviceId().toStdString();
        message["receiverId"] = m_client.desktopId().toStdString();
        message["timestamp"] = now();
        m_client.sendJson(m_client.seal(message));
    };
    QFile file(destination);
    // If the destination cannot be opened, the desktop gets no ack at all.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return std::nullopt;
    reply(Json{{"type", "file_info_ack"}, {"accepted", true}, {"readyForTransfer", true}});

    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs && !m_client.isClosed()) {
        // Each chunk is announced before it comes; the announcement adds nothing here.
        while (m_client.waitForSealed(QStringLiteral("file_chunk_meta"), 0)) {
        }
        if (const auto chunk = m_client.waitForSealed(QStringLiteral("encrypted_file_chunk"), 50)) {
            // A missing chunkIndex becomes -1, which fails the range check below and is reported
            // as a refused chunk.
            const qint64 index = (*chunk).value("chunkIndex", qint64(-1));
            const std::optional<QByteArray> bytes =
                m_client.openBytes(QString::fromStdString((*chunk).value("ciphertext", std::string())),
                                   QString::fromStdString((*chunk).value("iv", std::string())));
            // A chunk counts as intact only if it opens and its index lies in [0, totalChunks).
            // Its hash must also match the announced checksum, and it must be written in full at
            // its offset. A missing offset (-1) makes the seek fail.
            const bool intact = bytes && index >= 0 && index < totalChunks
                && FileChunk::calculateChunkHash(*bytes) == QString::fromStdString((*chunk).value("checksum", std::string()))
                && file.seek((*chunk).value("offset", qint64(-1))) && file.write(*bytes) == bytes->size();
            if (intact)
                m_written.insert(index);
            reply(Json{{"type", "chunk_received"}, {"chunkIndex", index}, {"checksumMatch", intact}});
        }
        if (const auto complete = m_client.waitForSealed(QStringLiteral("transfer_complete"), 0)) {
            file.close();
            // The transfer succeeds only if every index was written, e.g. 3 of 3; with 2 of 3 the
            // desktop gets success false and run returns nothing.
            const bool whole = m_written.size() == totalChunks;
            reply(Json{{"type", "transfer_confirmed"}, {"success", whole}});
            return whole ? info : std::nullopt;
        }
    }
    return std::nullopt;
}
