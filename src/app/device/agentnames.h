#pragma once

#include "app/device/frontmatter.h"
#include "app/device/processrunner.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>
#include <qcoro/qcorotask.h>

namespace kb {

// The user's home folder: USERPROFILE, else HOME; nothing when neither is set.
std::optional<QString> _homeDir();

// Names from the definition files in <folder>/.claude/agents, then in <home>/.claude/agents (home: the
// given one, else _homeDir()), each name once, in the order found. Unreadable folders and files are skipped.
QStringList readAgentNamesFromFiles(const QString &folder, std::optional<QString> home = std::nullopt);

// Options of the probe that asks `claude` for the agents it knows.
struct AgentProbe {
    QString program = QStringLiteral("claude");
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
    ProcessRunner runner = runProcess;
};

// The agent names that `claude`, started in `folder`, lists when asked for an agent that does not exist.
// Never fails: no program, a time-out or output without the list yield an empty list.
QCoro::Task<QStringList> listAgentsViaClaude(QString folder, AgentProbe probe = {});

// The names listed after "Available agents:" in a probe's joined output.
QStringList parseAvailableAgents(const QString &output);

} // namespace kb
