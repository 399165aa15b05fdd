#pragma once

#include <QDateTime>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

// A device's record: who it is, where it connects from, and whether it passed pairing.
class DeviceModel final
{
public:
    QString id;
    QString name;
    QString deviceType;
    QString address;
    int port = 80;
    QString ip;
    bool isConnected = false;
    QDateTime lastSeen = QDateTime::currentDateTime();
    std::optional<QString> nickname;
    bool isWebDevice = false;
    bool isValidated = false;

    // Fields a copy may replace; id, address, port and nickname always stay.
    struct Changes
    {
        std::optional<QString> name{};
        std::optional<QString> deviceType{};
        std::optional<QString> ip{};
        std::optional<bool> isConnected{};
        std::optional<bool> isValidated{};
        std::optional<bool> isWebDevice{};
        std::optional<QDateTime> lastSeen{};
    };

    DeviceModel copyWith(const Changes &changes) const;

    nlohmann::ordered_json toJson() const;
    // Nothing when a required member is missing or has the wrong type.
    static std::optional<DeviceModel> fromJson(const nlohmann::ordered_json &json);
    QString toString() const;

    // The nickname when there is one, else the name.
    QString label() const { return nickname.value_or(name); }

    // Equal in every field but lastSeen.
    bool operator==(const DeviceModel &other) const;
};

size_t qHash(const DeviceModel &device, size_t seed = 0);
