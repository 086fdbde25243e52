#include "app/core/capabilities.h"

#include <stdexcept>

namespace kb {

namespace {

constexpr std::array platforms{KbPlatform::web, KbPlatform::mobile, KbPlatform::desktop};

std::size_t indexOf(KbPlatform platform) {
    return std::size_t(platform);
}

QCoro::Task<Json> selectCapabilityRows(supabase::PostgrestClient rest) {
    supabase::PostgrestQuery query = rest.from(QStringLiteral("platform_capabilities"));
    query.select();
    QCoro::Task<Json> selecting = query.execute();
    Json rows = co_await std::move(selecting);
    co_return rows;
}

} // namespace

Capabilities Capabilities::fromRows(const Json &rows) {
    if (!rows.is_array())
        throw std::invalid_argument("platform_capabilities: expected a list of rows");
    Capabilities capabilities;
    for (const Json &row : rows) {
        if (!row.is_object())
            continue;
        const auto platformValue = row.find("platform");
        if (platformValue == row.end() || !platformValue->is_string())
            continue;
        const QString name = toQString(platformValue->get_ref<const std::string &>());
        const auto platform = std::find_if(platforms.begin(), platforms.end(), [&name](KbPlatform candidate) {
            return platformName(candidate) == name;
        });
        if (platform == platforms.end())
            continue;
        const auto capability = row.find("capability");
        if (capability == row.end() || !capability->is_string())
            throw std::invalid_argument("platform_capabilities: capability is not text");
        const auto allowed = row.find("allowed");
        auto &switches = capabilities._switches[toQString(capability->get_ref<const std::string &>())];
        switches[indexOf(*platform)] = allowed != row.end() && allowed->is_boolean() && allowed->get<bool>();
    }
    return capabilities;
}

Capabilities Capabilities::fallback() {
    Capabilities capabilities;
    //                                    web    mobile desktop
    capabilities._switches = {{QStringLiteral("kb.read"), {true, true, true}},
                              {QStringLiteral("kb.create"), {true, true, true}},
                              {QStringLiteral("research.backend"), {true, true, true}},
                              {QStringLiteral("research.local"), {false, true, true}},
                              {QStringLiteral("agents.manage"), {false, true, true}},
                              {QStringLiteral("agents.url"), {false, true, true}},
                              {QStringLiteral("admin.panel"), {true, false, false}}};
    return capabilities;
}

bool Capabilities::allows(const QString &key, KbPlatform platform) const {
    const auto switches = _switches.constFind(key);
    return switches != _switches.cend() && (*switches)[indexOf(platform)];
}

QCoro::Task<Capabilities> loadCapabilities(CapabilityRowsFn selectRows) {
    try {
        if (!selectRows)
            co_return Capabilities::fallback();
        const Json rows = co_await selectRows();
        if (rows.is_array() && rows.empty())
            co_return Capabilities::fallback();
        co_return Capabilities::fromRows(rows);
    } catch (...) {
        // Offline, no access to the table or a malformed row: the built-in table
        // keeps the program usable.
        co_return Capabilities::fallback();
    }
}

QCoro::Task<Capabilities> loadCapabilities(supabase::PostgrestClient rest) {
    return loadCapabilities([rest] { return selectCapabilityRows(rest); });
}

bool canCreateAgents(const Capabilities &capabilities, KbPlatform platform) {
    return capabilities.allows(QStringLiteral("agents.manage"), platform);
}

bool canCreateAgentKind(const Capabilities &capabilities, KbPlatform platform, const QString &kind) {
    if (!canCreateAgents(capabilities, platform))
        return false;
    if (kind == QLatin1String("local"))
        return platform == KbPlatform::desktop;
    if (kind == QLatin1String("url"))
        return capabilities.allows(QStringLiteral("agents.url"), platform);
    return false;
}

bool canSendDeviceCommands(const Capabilities &capabilities, KbPlatform platform) {
    return platform == KbPlatform::mobile && capabilities.allows(QStringLiteral("research.local"), platform);
}

QList<AppSection> visibleSections(const Capabilities &capabilities, KbPlatform platform) {
    QList<AppSection> sections;
    if (capabilities.allows(QStringLiteral("kb.read"), platform))
        sections.append(AppSection::kbs);
    if (capabilities.allows(QStringLiteral("research.backend"), platform))
        sections.append(AppSection::research);
    if (capabilities.allows(QStringLiteral("agents.manage"), platform))
        sections.append(AppSection::agents);
    if (platform != KbPlatform::web && capabilities.allows(QStringLiteral("research.local"), platform))
        sections.append(AppSection::devices);
    return sections;
}

} // namespace kb
