#include "json/json.h"

#include "json/jsondocument.h"
#include <cstring>

namespace kb {

struct JsonDocument::Parser {
    simdjson::dom::parser parser;
    // The text copied with the padding simdjson reads past its end; reused like the parser's buffers.
    std::unique_ptr<char[]> text;
    std::size_t capacity = 0;
    bool taken = false;
};

JsonDocument::JsonDocument(std::string_view text) {
    // One parser per thread: its buffers are reused, which matters when many rows are read.
    thread_local Parser threadParser;
    if (threadParser.taken) {
        _ownParser = std::make_unique<Parser>();
        _parser = _ownParser.get();
    } else {
        _parser = &threadParser;
    }
    if (_parser->capacity < text.size() + simdjson::SIMDJSON_PADDING) {
        _parser->text.reset(new char[text.size() + simdjson::SIMDJSON_PADDING]);
        _parser->capacity = text.size() + simdjson::SIMDJSON_PADDING;
    }
    _parser->taken = true;
    std::memcpy(_parser->text.get(), text.data(), text.size());
    std::memset(_parser->text.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    if (auto error = _parser->parser.parse(_parser->text.get(), text.size(), false).get(_root)) {
        _parser->taken = false;
        throw JsonParseError(std::string("invalid JSON: ") + simdjson::error_message(error));
    }
}

JsonDocument::~JsonDocument() {
    _parser->taken = false;
}

Json toJson(simdjson::dom::element element) {
    using simdjson::dom::element_type;
    switch (element.type()) {
    case element_type::OBJECT: {
        Json object = Json::object();
        const simdjson::dom::object fields(element);
        object.get_ref<Json::object_t &>().reserve(fields.size());
        for (auto field : fields) {
            // A repeated key keeps its last value, in the place of its first appearance.
            object[std::string(field.key)] = toJson(field.value);
        }
        return object;
    }
    case element_type::ARRAY: {
        Json array = Json::array();
        const simdjson::dom::array items(element);
        array.get_ref<Json::array_t &>().reserve(items.size());
        for (auto item : items)
            array.push_back(toJson(item));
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

Json parseJson(std::string_view text) {
    const JsonDocument document(text);
    return toJson(document.root());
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
