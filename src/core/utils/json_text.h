#pragma once

#include "utils/json_reader.h"

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// Small bridges between Qt texts and the JSON values that travel on the wire.
namespace JsonText {

using Json = nlohmann::ordered_json;

inline std::string toStd(const QString &text)
{
    return text.toStdString();
}

inline QString fromStd(const std::string &text)
{
    return QString::fromStdString(text);
}

// The member as text when it is present and a JSON string; nothing otherwise.
inline std::optional<QString> string(const Json &object, const char *key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return fromStd(it->get<std::string>());
}

inline std::optional<bool> boolean(const Json &object, const char *key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_boolean())
        return std::nullopt;
    return it->get<bool>();
}

inline Json textOrNull(const std::optional<QString> &text)
{
    return text ? Json(toStd(*text)) : Json(nullptr);
}

// Parses one frame's text; a discarded value when it is not JSON.
inline Json parse(const QString &text)
{
    return JsonReader::parse(text.toStdString());
}

// The same for a frame's UTF-8 bytes, read where they are.
inline Json parse(const QByteArray &utf8)
{
    return JsonReader::parse(std::string_view(utf8.constData(), size_t(utf8.size())));
}

inline QString dump(const Json &value)
{
    // Invalid UTF-8 from a peer is replaced rather than thrown about.
    return fromStd(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

} // namespace JsonText
