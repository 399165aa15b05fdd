#include "utils/json_reader.h"

#include <simdjson.h>

namespace {

using Json = nlohmann::ordered_json;

// Below this size nlohmann alone is as fast as the two steps.
constexpr size_t fastPathBytes = 16 * 1024;
// A parser keeps the buffers of the largest text it has read; after a larger one they go.
constexpr size_t keptParserCapacity = 8 * 1024 * 1024;

Json convert(simdjson::dom::element element)
{
    using Type = simdjson::dom::element_type;
    switch (element.type()) {
    case Type::OBJECT: {
        Json object = Json::object();
        const simdjson::dom::object fields = element.get_object().value_unsafe();
        for (const simdjson::dom::key_value_pair field : fields)
            object[std::string(field.key)] = convert(field.value); // a repeated key: the last value wins
        return object;
    }
    case Type::ARRAY: {
        Json array = Json::array();
        const simdjson::dom::array items = element.get_array().value_unsafe();
        for (const simdjson::dom::element item : items)
            array.push_back(convert(item));
        return array;
    }
    case Type::STRING:
        return Json(std::string(element.get_string().value_unsafe()));
    case Type::INT64: {
        // nlohmann reads every integer without a sign as unsigned; so do we.
        const int64_t value = element.get_int64().value_unsafe();
        return value >= 0 ? Json(uint64_t(value)) : Json(value);
    }
    case Type::UINT64:
        return Json(element.get_uint64().value_unsafe());
    case Type::DOUBLE:
        return Json(element.get_double().value_unsafe());
    case Type::BOOL:
        return Json(element.get_bool().value_unsafe());
    case Type::NULL_VALUE:
        break;
    }
    return Json(nullptr);
}

} // namespace

namespace JsonReader {

Json parse(std::string_view text)
{
    if (text.size() >= fastPathBytes) {
        thread_local std::unique_ptr<simdjson::dom::parser> parser;
        if (!parser)
            parser = std::make_unique<simdjson::dom::parser>();
        simdjson::dom::element root;
        const simdjson::error_code error = parser->parse(text.data(), text.size(), true).get(root);
        std::optional<Json> value;
        if (!error)
            value = convert(root);
        if (parser->capacity() > keptParserCapacity)
            parser.reset();
        if (value)
            return std::move(*value);
    }
    return Json::parse(text.begin(), text.end(), nullptr, false);
}

} // namespace JsonReader
