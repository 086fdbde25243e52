#pragma once

// A JSON text parsed into simdjson's document, for readers that go straight from text to their own values
// without building kb::Json in between (a REST answer of thousands of rows into records).

#include "json/json.h"
#include <memory>
#include <simdjson.h>
#include <string_view>

namespace kb {

class JsonDocument {
public:
    // Parses a complete JSON document. Throws JsonParseError on malformed text.
    explicit JsonDocument(std::string_view text);
    explicit JsonDocument(const QByteArray &text)
        : JsonDocument(std::string_view(text.constData(), text.size())) {}
    ~JsonDocument();
    JsonDocument(const JsonDocument &) = delete;
    JsonDocument &operator=(const JsonDocument &) = delete;

    // Valid while this document lives.
    simdjson::dom::element root() const { return _root; }

private:
    struct Parser;
    // The thread's parser, whose buffers are kept for the next document, or a parser of this document's
    // own while the thread's is taken by an enclosing one.
    Parser *_parser = nullptr;
    std::unique_ptr<Parser> _ownParser;
    simdjson::dom::element _root;
};

// The general value of an element of a document.
Json toJson(simdjson::dom::element element);

} // namespace kb
