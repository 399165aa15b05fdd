/*
 * Turns a file's transfer state into text, tells final states apart, and gives FileModel its
 * change-by-copy and JSON forms. copyWith returns a new value with only the listed fields
 * replaced. toJson writes the record using toString for the status and IsoTimestamp for both
 * dates.
 */
#include "models/file_model.h"

#include "utils/iso_timestamp.h"

QString toString(FileMessageStatus status)
{
    switch (status) {
    case FileMessageStatus::preparing: return QStringLiteral("preparing");
    case FileMessageStatus::transferring: return QStringLiteral("transferring");
    case FileMessageStatus::failed: return QStringLiteral("failed");
    case FileMessageStatus::cancelled: return QStringLiteral("cancelled");
    case FileMessageStatus::completed: return QStringLiteral("completed");
    }
    // Reached only for a value outside the enum, giving an empty string.
    return {};
}

bool isFinal(FileMessageStatus status)
{
    return status != FileMessageStatus::preparing && status != FileMessageStatus::transferring;
}

FileModel FileModel::copyWith(const Changes &changes) const
{
    FileModel copy = *this;
    // A field changes only when its Changes member holds a value, so a copy can never reset an
    // optional field such as transferSpeed back to empty.
    if (changes.path)
        copy.path = *changes.path;
    if (changes.prepareProgress)
        copy.prepareProgress = changes.prepareProgress;
    if (changes.transferProgress)
        copy.transferProgress = *changes.transferProgress;
    if (changes.status)
        copy.status = *changes.status;
    if (changes.transferSpeed)
        copy.transferSpeed = changes.transferSpeed;
    if (changes.remainingTime)
        copy.remainingTime = changes.remainingTime;
    return copy;
}

nlohmann::ordered_json FileModel::toJson() const
{
    nlohmann::ordered_json json;
    json["id"] = id.toStdString();
    json["name"] = name.toStdString();
    json["size"] = size;
    json["path"] = path.toStdString();
    if (originalPath)
        json["originalPath"] = originalPath->toStdString();
    json["createdAt"] = IsoTimestamp::format(createdAt).toStdString();
    json["updatedAt"] = IsoTimestamp::format(updatedAt).toStdString();
    json["transferProgress"] = transferProgress;
    if (prepareProgress)
        json["prepareProgress"] = *prepareProgress;
    json["transferId"] = transferId.toStdString();
    // The status is written as its lowercase word, so FileMessageStatus::cancelled becomes
    // "cancelled".
    json["status"] = toString(status).toStdString();
    if (transferSpeed)
        json["transferSpeed"] = *transferSpeed;
    if (remainingTime)
        json["remainingTime"] = *remainingTime;
    return json;
}
