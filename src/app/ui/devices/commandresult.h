#pragma once

#include "app/data/models.h"

#include <QString>
#include <optional>

namespace kb {

// The longest research answer a command row shows before it is cut.
constexpr qsizetype commandResultLimit = 240;

// A command's result line: nothing without a result; its error when it has one; the whole result as JSON
// text for every kind but run_research; for run_research the answer of the agent (the output's
// "result", or the whole output as JSON text), cut to `limit` characters followed by "..." when it is
// longer. Without a limit the answer comes whole, as it is copied from the row.
QString commandResultText(const DeviceCommand &command, std::optional<qsizetype> limit = commandResultLimit);

} // namespace kb
