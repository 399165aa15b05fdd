#pragma once

// The tuning shared by every transfer; background mode narrows the window and lengthens the
// chunk confirmation time-out for all running sends at their next pass.
struct FileTransferConfig
{
    static constexpr int foregroundMaxConcurrentChunks = 3;
    static constexpr int backgroundMaxConcurrentChunks = 2;
    // A 5 MiB chunk takes far longer than a few milliseconds to travel and be confirmed;
    // anything shorter than seconds only re-sends chunks that are on their way.
    static constexpr int foregroundChunkAckTimeoutMs = 30000;
    static constexpr int backgroundChunkAckTimeoutMs = 30000;

    int transferTimeoutSeconds = 30;
    int maxConcurrentChunks = foregroundMaxConcurrentChunks;
    int maxRetries = 5;
    int chunkAckTimeoutMs = foregroundChunkAckTimeoutMs;

    static FileTransferConfig &instance();
    void applyBackgroundMode(bool background);
};
