/*
 * Holds the one shared tuning object and switches its chunk window and confirmation time-out
 * between foreground and background values.
 */
#include "services/file_service/file_transfer_config.h"

FileTransferConfig &FileTransferConfig::instance()
{
    static FileTransferConfig config;
    return config;
}

void FileTransferConfig::applyBackgroundMode(bool background)
{
    maxConcurrentChunks = background ? backgroundMaxConcurrentChunks : foregroundMaxConcurrentChunks;
    chunkAckTimeoutMs = background ? backgroundChunkAckTimeoutMs : foregroundChunkAckTimeoutMs;
}
