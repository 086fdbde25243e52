#pragma once

#include "json/json.h"
#include <QString>
#include <kb_engine.h>
#include <optional>

namespace kb::plugins {

// The arguments of a method call: a JSON object, or nothing when the text is not one.
std::optional<Json> callArguments(const char *argumentsJson);

// A text member of the arguments; nothing when it is missing or not a text.
std::optional<QString> textArgument(const Json &arguments, const char *name);

// Answers the call with a JSON value.
void succeed(KbMethodCallRef call, const Json &result);

} // namespace kb::plugins
