#pragma once

#include "app/core/platform.h"
#include "supabase/postgrestquery.h"

#include "json/json.h"
#include <QList>
#include <QMap>
#include <QString>
#include <array>
#include <functional>
#include <qcoro/qcorotask.h>

namespace kb {

// The shell's sections, in the order they are shown.
enum class AppSection { kbs, research, agents, devices };

// Which capabilities each platform has, as the backend's platform_capabilities
// table says. A key or platform that the table does not name is not allowed.
class Capabilities {
public:
    // Builds the switches from the table's rows. Rows of unknown platforms are
    // skipped; a capability that is not text throws.
    static Capabilities fromRows(const Json &rows);
    // The built-in table used when the backend's table cannot be read or is
    // empty.
    static Capabilities fallback();

    bool allows(const QString &key, KbPlatform platform) const;

private:
    static constexpr std::size_t _platformCount = 3;
    QMap<QString, std::array<bool, _platformCount>> _switches;
};

// Reads every row of platform_capabilities; the backend client's query is
// plugged in here.
using CapabilityRowsFn = std::function<QCoro::Task<Json>()>;

// Never fails: an unreadable or empty table yields the built-in one.
QCoro::Task<Capabilities> loadCapabilities(CapabilityRowsFn selectRows);
// Reads every row and column of platform_capabilities (no filter, no order) through the backend
// client's queries.
QCoro::Task<Capabilities> loadCapabilities(supabase::PostgrestClient rest);

bool canCreateAgents(const Capabilities &capabilities, KbPlatform platform);
// Local agents live on a desktop; url agents need "agents.url" too.
bool canCreateAgentKind(const Capabilities &capabilities, KbPlatform platform, const QString &kind);
// Only a phone sends commands to a desktop.
bool canSendDeviceCommands(const Capabilities &capabilities, KbPlatform platform);
QList<AppSection> visibleSections(const Capabilities &capabilities, KbPlatform platform);

} // namespace kb
