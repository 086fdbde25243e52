#include "json/json.h"

#include <simdjson.h>

namespace kb {
namespace {

Json fromElement(simdjson::dom::element element) {
    using simdjson::dom::element_type;
    switch (element.type()) {
    case element_type::OBJECT: {
        Json object = Json::object();
        const simdjson::dom::object fields(element);
        object.get_ref<Json::object_t &>().reserve(fields.size());
        for (auto field : fields) {
            // A repeated key keeps its last value, in the place of its first appearance.
            object[std::string(field.key)] = fromElement(field.value);
        }
        return object;
    }
    case element_type::ARRAY: {
        Json array = Json::array();
        const simdjson::dom::array items(element);
        array.get_ref<Json::array_t &>().reserve(items.size());
        for (auto item : items)
            array.push_back(fromElement(item));
        return array;
    }
    case element_type::STRING:
        return Json(std::string(std::string_view(element)));
    case element_type::INT64:
        return Json(int64_t(element));
    case element_type::UINT64:
        return Json(uint64_t(element));
    case element_type::DOUBLE:
        return Json(double(element));
    case element_type::BOOL:
        return Json(bool(element));
    case element_type::NULL_VALUE:
        return Json(nullptr);
    }
    return Json(nullptr);
}

} // namespace

Json parseJson(std::string_view text) {
    // One parser per thread: its buffers are reused, which matters when many rows are read.
    thread_local simdjson::dom::parser parser;
    simdjson::padded_string padded(text);
    simdjson::dom::element root;
    if (auto error = parser.parse(padded).get(root))
        throw JsonParseError(std::string("invalid JSON: ") + simdjson::error_message(error));
    return fromElement(root);
}

QByteArray toJsonBytes(const Json &value) {
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return QByteArray(text.data(), qsizetype(text.size()));
}

QString jsonText(const Json &value) {
    if (value.is_string())
        return toQString(value.get_ref<const std::string &>());
    return QString::fromUtf8(toJsonBytes(value));
}

} // namespace kb
