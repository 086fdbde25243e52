/*
 * Turns a typed agent name into the spelling used where the agent is defined. The folder's files
 * are read first and the lister is awaited only on a miss; if neither matches, the names from both
 * decide between an error that lists them and an unverified pass.
 */
#include "app/device/localagentcheck.h"

#include "app/device/agentnames.h"

namespace kb {

namespace {

// The first match wins and comes back in its own case: "reviewer" finds "Reviewer".
std::optional<QString> findIgnoringCase(const QStringList &names, const QString &wanted) {
    const QString lower = wanted.toLower();
    for (const QString &name : names) {
        if (name.toLower() == lower)
            return name;
    }
    return std::nullopt;
}

} // namespace

QCoro::Task<AgentNameCheck> resolveAgentName(QString name, QString folder, AgentLister lister) {
    const QString wanted = name.trimmed();
    const QStringList fileNames = readAgentNamesFromFiles(folder);
    if (auto found = findIgnoringCase(fileNames, wanted))
        co_return AgentNameCheck::passed(*found);

    const QStringList listed = co_await lister(folder);
    if (auto found = findIgnoringCase(listed, wanted))
        co_return AgentNameCheck::passed(*found);

    QStringList known;
    // Removes exact duplicates only, so "Dev" and "dev" would both be listed; the lister's names
    // come first.
    for (const QString &candidate : listed + fileNames) {
        if (!known.contains(candidate))
            known.append(candidate);
    }
    // Nothing can be listed (no definition files, no `claude`): accept the name unverified.
    if (known.isEmpty())
        co_return AgentNameCheck::passed(wanted);
    co_return AgentNameCheck::failed(QStringLiteral("No agent named %1 in this folder. Available: %2")
                                         .arg(wanted, known.join(QStringLiteral(", "))));
}

QCoro::Task<AgentNameCheck> checkLocalAgentName(QString name, QString folder) {
    return resolveAgentName(std::move(name), std::move(folder),
                            [](QString folder) { return listAgentsViaClaude(std::move(folder)); });
}

} // namespace kb
