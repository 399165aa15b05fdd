#pragma once

#include "test_ws_client.h"

#include <QFile>
#include <QHash>
#include <QSet>
#include <QString>
#include <optional>

// The device side of an upload from a paired test client, read from a file chunk by chunk:
// "file_info" until "file_info_ack", then each chunk either as a sealed "file_chunk_meta"
// followed by a binary frame, or as a sealed "encrypted_file_chunk", with a window of
// unconfirmed chunks and a re-send of every chunk the desktop refuses.
class NativeUpload
{
public:
    using Json = TestWsClient::Json;
    enum class Path { frames, encrypted };
    static constexpr qint64 defaultChunkSize = 1024 * 1024;

    NativeUpload(TestWsClient &client, const QString &filePath, Path path, qint64 chunkSize = defaultChunkSize);

    // Builds every chunk's frames in memory now, so that sending them later costs the
    // client nothing but the writes (for benchmarks; the file must fit in memory twice).
    void prepareAll();
    // Announces the file; false unless the desktop accepted it.
    bool announce(int timeoutMs = 10000);
    // Sends the next `count` chunks (all that are left when negative), at most `window`
    // unconfirmed at a time; false on a time-out or a closed connection.
    bool sendChunks(qint64 count = -1, int window = 4, int timeoutMs = 120000);
    // The desktop's "transfer_confirmed", or its "cancel_transfer", whichever comes.
    std::optional<Json> waitForOutcome(int timeoutMs = 30000);
    void cancel(const QString &reason = QStringLiteral("user_cancelled"));
    // Goes on over another connection of the same device (after a lost connection): the
    // chunks that were never confirmed are sent again.
    void resumeOn(TestWsClient &client);
    // announce + sendChunks + waitForOutcome: the stored path on success, else nothing.
    std::optional<QString> run(int window = 4, int timeoutMs = 120000);

    QString transferId() const { return m_transferId; }
    qint64 totalChunks() const { return m_totalChunks; }
    qint64 confirmedChunks() const { return m_confirmed.size(); }
    qint64 resentChunks() const { return m_resent; }

private:
    // The frames of one chunk as they go on the wire; empty when the file cannot be read.
    QByteArray encodeChunk(qint64 index);
    bool sendChunk(qint64 index);
    // Handles the replies that have arrived; false once the desktop cancelled.
    bool takeReplies();

    TestWsClient *m_client;
    QFile m_file;
    Path m_path;
    qint64 m_chunkSize;
    qint64 m_totalChunks = 0;
    qint64 m_next = 0;
    qint64 m_resent = 0;
    QString m_transferId;
    QByteArray m_buffer;
    QHash<qint64, QByteArray> m_prepared;
    QSet<qint64> m_inFlight;
    QSet<qint64> m_confirmed;
    QList<qint64> m_unconfirmed; // to send again after resumeOn
    std::optional<Json> m_cancelled;
};

// The device side of a file the desktop sends over the socket: answers "file_info", opens
// each "encrypted_file_chunk", writes it at its offset, confirms it, and confirms the whole
// transfer on "transfer_complete" when every chunk is there and intact.
class NativeReceive
{
public:
    using Json = TestWsClient::Json;

    explicit NativeReceive(TestWsClient &client) : m_client(client) {}

    // Receives one file into `destination`; the announced "file_info" on success.
    std::optional<Json> run(const QString &destination, int timeoutMs = 120000);
    qint64 chunksWritten() const { return m_written.size(); }

private:
    TestWsClient &m_client;
    QSet<qint64> m_written;
};
