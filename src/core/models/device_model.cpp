/*
 * Converts device records to and from ordered JSON and compares them. copyWith builds a copy in
 * which each field set in Changes replaces the original and every other field is kept. fromJson is
 * strict about the required members (id, name, deviceType, address, ip and an integer port from 0
 * to 65535). It falls back to false for the three flags and rejects a present lastSeen that is not
 * valid ISO-8601 text. Equality and qHash both leave out lastSeen, so two records that differ only
 * in that field match as the same hash key.
 */
#include "models/device_model.h"

#include "utils/json_text.h"

#include <QHash>

using JsonText::Json;

DeviceModel DeviceModel::copyWith(const Changes &changes) const
{
    DeviceModel copy = *this;
    copy.name = changes.name.value_or(name);
    copy.deviceType = changes.deviceType.value_or(deviceType);
    copy.ip = changes.ip.value_or(ip);
    copy.isConnected = changes.isConnected.value_or(isConnected);
    copy.isValidated = changes.isValidated.value_or(isValidated);
    copy.isWebDevice = changes.isWebDevice.value_or(isWebDevice);
    copy.lastSeen = changes.lastSeen.value_or(lastSeen);
    return copy;
}

Json DeviceModel::toJson() const
{
    Json json = Json::object();
    json["id"] = JsonText::toStd(id);
    json["name"] = JsonText::toStd(name);
    json["deviceType"] = JsonText::toStd(deviceType);
    json["address"] = JsonText::toStd(address);
    json["port"] = port;
    json["ip"] = JsonText::toStd(ip);
    json["isConnected"] = isConnected;
    // lastSeen is written with milliseconds in the same ISO form that fromJson parses back.
    json["lastSeen"] = JsonText::toStd(lastSeen.toString(Qt::ISODateWithMs));
    json["nickname"] = JsonText::textOrNull(nickname);
    json["isWebDevice"] = isWebDevice;
    json["isValidated"] = isValidated;
    return json;
}

std::optional<DeviceModel> DeviceModel::fromJson(const Json &json)
{
    if (!json.is_object())
        return std::nullopt;
    DeviceModel device;
    const auto id = JsonText::string(json, "id");
    const auto name = JsonText::string(json, "name");
    const auto deviceType = JsonText::string(json, "deviceType");
    const auto address = JsonText::string(json, "address");
    const auto ip = JsonText::string(json, "ip");
    const auto port = json.find("port");
    // The port must be a JSON integer: 8080 is accepted, but 8080.0 or "8080" makes the whole
    // record invalid.
    if (!id || !name || !deviceType || !address || !ip || port == json.end() || !port->is_number_integer())
        return std::nullopt;
    const auto portValue = port->get<long long>();
    // The range is checked on the 64-bit value before narrowing to int, so 70000 is rejected
    // instead of wrapping.
    if (portValue < 0 || portValue > 65535)
        return std::nullopt;
    device.id = *id;
    device.name = *name;
    device.deviceType = *deviceType;
    device.address = *address;
    device.port = int(portValue);
    device.ip = *ip;
    // When JsonText::boolean yields nothing for a flag, the flag is false.
    device.isConnected = JsonText::boolean(json, "isConnected").value_or(false);
    device.isWebDevice = JsonText::boolean(json, "isWebDevice").value_or(false);
    device.isValidated = JsonText::boolean(json, "isValidated").value_or(false);
    const auto lastSeen = json.find("lastSeen");
    // A lastSeen that is absent or null keeps the default, which is the time at which this record
    // was constructed.
    if (lastSeen != json.end() && !lastSeen->is_null()) {
        if (!lastSeen->is_string())
            return std::nullopt;
        const QDateTime parsed = QDateTime::fromString(JsonText::fromStd(lastSeen->get<std::string>()), Qt::ISODateWithMs);
        if (!parsed.isValid())
            return std::nullopt;
        device.lastSeen = parsed;
    }
    device.nickname = JsonText::string(json, "nickname");
    return device;
}

QString DeviceModel::toString() const
{
    return JsonText::dump(toJson());
}

bool DeviceModel::operator==(const DeviceModel &other) const
{
    return id == other.id && name == other.name && deviceType == other.deviceType && address == other.address
        && port == other.port && ip == other.ip && isConnected == other.isConnected && nickname == other.nickname
        && isWebDevice == other.isWebDevice && isValidated == other.isValidated;
}

size_t qHash(const DeviceModel &device, size_t seed)
{
    // Both the nickname's text and its presence are hashed, so an absent nickname and an empty one
    // hash differently. This matches operator==, which compares the optionals.
    return qHashMulti(seed, device.id, device.name, device.deviceType, device.address, device.port, device.ip,
                      device.isConnected, device.nickname.value_or(QString()), device.nickname.has_value(),
                      device.isWebDevice, device.isValidated);
}
