#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace kb {

// The answer to "does `claude` in this folder know an agent of this name, and how is it written?".
// Exactly one of the two is present.
struct AgentNameCheck {
    std::optional<QString> agent; // the name as the definition file or `claude` writes it
    std::optional<QString> error; // the message for the user

    static AgentNameCheck passed(QString name) { return {std::move(name), std::nullopt}; }
    static AgentNameCheck failed(QString message) { return {std::nullopt, std::move(message)}; }
};

// Yields the agent names known in a folder (the `claude` probe, or a stand-in).
using AgentLister = std::function<QCoro::Task<QStringList>(QString folder)>;

// Checks `name` (trimmed, compared ignoring case) against the definition files first and asks `lister`
// only when they hold no match. With nothing known at all, the typed name passes unverified.
QCoro::Task<AgentNameCheck> resolveAgentName(QString name, QString folder, AgentLister lister);

// resolveAgentName with the `claude` probe as the lister.
QCoro::Task<AgentNameCheck> checkLocalAgentName(QString name, QString folder);

// The check as a replaceable collaborator.
using LocalAgentCheck = std::function<QCoro::Task<AgentNameCheck>(QString name, QString folder)>;

} // namespace kb
