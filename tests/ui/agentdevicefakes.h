#pragma once

// A data layer for the agents and devices screens whose answers a test writes: lists, failures, and
// operations held open until the test lets them finish. Every call is recorded as one line of text.

#include "fakes.h"

#include <QCoroSignal>
#include <QPointer>

namespace kb::test {

// Keeps operations waiting until release(); released, later ones pass at once.
class Gate : public QObject {
    Q_OBJECT
public:
    bool closed = false;

    QCoro::Task<> pass() {
        if (closed)
            co_await qCoro(this, &Gate::released);
    }
    void release() {
        closed = false;
        emit released();
    }

signals:
    void released();
};

// A live list the test delivers to.
class ScriptedStream : public Stream {
    Q_OBJECT
public:
    bool started = false;

    void start() override { started = true; }
    void stop() override { started = false; }
    void deliver(const QList<DeviceCommand> &commands) { emit value(QVariant::fromValue(commands)); }
    // As the live list delivers one row's change: the whole list with that change.
    void deliverChange(const QList<DeviceCommand> &commands, LiveRowChange change) {
        emit value(QVariant::fromValue(LiveRows<DeviceCommand>{commands, std::move(change)}));
    }
};

inline Agent agentRow(const char *json) {
    return Agent::fromJson(parseJson(QByteArray(json)));
}
inline Device deviceRow(const char *json) {
    return Device::fromJson(parseJson(QByteArray(json)));
}
inline Kb kbRow(const char *json) {
    return Kb::fromJson(parseJson(QByteArray(json)));
}
inline DeviceCommand commandRow(const QByteArray &json) {
    return DeviceCommand::fromJson(parseJson(json));
}

class ScriptedBackend : public FakeBackend {
    Q_OBJECT
public:
    QStringList calls;
    QList<Agent> agents;
    QList<Device> devices;
    QList<Kb> kbs;
    std::optional<QString> listFailure;  // every list fails with it
    std::optional<QString> writeFailure; // every write fails with it
    Gate writes;                         // createAgent, deleteAgent, sendCommand wait here
    Gate lists;                          // listAgents, listDevices, listKbs wait here
    QPointer<ScriptedStream> stream;     // the latest live command list

    QCoro::Task<QList<Agent>> listAgents() override {
        calls << QStringLiteral("listAgents");
        co_await lists.pass();
        failIfAsked(listFailure);
        co_return QList<Agent>(agents); // a copy: QCoro moves from an lvalue handed to co_return
    }
    QCoro::Task<> createAgent(Json config, std::optional<QString> deviceId, QString kind,
                              QString name) override {
        calls << QStringLiteral("createAgent %1 %2 %3 %4")
                     .arg(kind, name, QString::fromUtf8(toJsonBytes(config)), deviceId.value_or("-"));
        co_await writes.pass();
        failIfAsked(writeFailure);
    }
    QCoro::Task<> deleteAgent(QString agentId) override {
        calls << QStringLiteral("deleteAgent ") + agentId;
        co_await writes.pass();
        failIfAsked(writeFailure);
        agents.removeIf([&](const Agent &agent) { return agent.id == agentId; });
    }
    QCoro::Task<QList<Device>> listDevices() override {
        calls << QStringLiteral("listDevices");
        co_await lists.pass();
        failIfAsked(listFailure);
        co_return QList<Device>(devices);
    }
    QCoro::Task<QList<Kb>> listKbs() override {
        calls << QStringLiteral("listKbs");
        co_await lists.pass();
        failIfAsked(listFailure);
        co_return QList<Kb>(kbs);
    }
    std::unique_ptr<Stream> watchCommands(QString deviceId) override {
        calls << QStringLiteral("watchCommands ") + deviceId;
        auto made = std::make_unique<ScriptedStream>();
        stream = made.get();
        return made;
    }
    QCoro::Task<> sendCommand(QString deviceId, QString kind, Json payload) override {
        calls << QStringLiteral("sendCommand %1 %2 %3")
                     .arg(deviceId, kind, QString::fromUtf8(toJsonBytes(payload)));
        co_await writes.pass();
        failIfAsked(writeFailure);
    }

    // The calls made since the last look.
    QStringList takeCalls() { return std::exchange(calls, {}); }

private:
    static void failIfAsked(const std::optional<QString> &failure) {
        if (failure)
            throw std::runtime_error(failure->toStdString());
    }
};

// The local agent check as a test scripts it: answers with `answer` (or passes the typed name), after
// the gate opens; records what it was asked.
struct ScriptedCheck {
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::shared_ptr<QStringList> asked = std::make_shared<QStringList>();
    std::shared_ptr<std::optional<AgentNameCheck>> answer = std::make_shared<std::optional<AgentNameCheck>>();

    LocalAgentCheck function() const {
        return [gate = gate, asked = asked, answer = answer](QString name, QString folder) {
            return run(gate, asked, answer, std::move(name), std::move(folder));
        };
    }

private:
    static QCoro::Task<AgentNameCheck> run(std::shared_ptr<Gate> gate, std::shared_ptr<QStringList> asked,
                                           std::shared_ptr<std::optional<AgentNameCheck>> answer,
                                           QString name, QString folder) {
        asked->append(name + QLatin1Char('|') + folder);
        co_await gate->pass();
        co_return answer->value_or(AgentNameCheck::passed(name));
    }
};

} // namespace kb::test
