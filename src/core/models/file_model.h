#pragma once

#include <QDateTime>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

// State of the file a file message carries. completed, failed and cancelled are final.
enum class FileMessageStatus { preparing, transferring, failed, cancelled, completed };

QString toString(FileMessageStatus status);
bool isFinal(FileMessageStatus status);

// The file record carried by a file message of a conversation (the file library keeps its own
// record elsewhere). A value: every change makes a copy.
struct FileModel
{
    QString id;
    QString name;
    qint64 size = 0;
    QString path;
    std::optional<QString> originalPath;
    QDateTime createdAt;
    QDateTime updatedAt;
    double transferProgress = 0.0;
    std::optional<double> prepareProgress;
    QString transferId;
    FileMessageStatus status = FileMessageStatus::transferring;
    std::optional<double> transferSpeed;
    std::optional<double> remainingTime;

    // The values a copy may replace; the others are always kept.
    struct Changes
    {
        std::optional<QString> path;
        std::optional<double> prepareProgress;
        std::optional<double> transferProgress;
        std::optional<FileMessageStatus> status;
        std::optional<double> transferSpeed;
        std::optional<double> remainingTime;
    };
    FileModel copyWith(const Changes &changes) const;

    // Keys in a fixed order; the optional ones only when present.
    nlohmann::ordered_json toJson() const;

    bool operator==(const FileModel &) const = default;
};
