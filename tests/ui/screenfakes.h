#pragma once

// A data layer for the knowledge-base and research screens: lists set by the test, operations that can
// fail or be held until the test releases them, a research live list the test delivers to by hand, and
// a record of every call. Records are built with the program's own row readers.

#include "fakes.h"

#include <QCoroSignal>
#include <QRegularExpression>
#include <QSet>

namespace kb::test {

// Operations wait here while their name is held.
class Holds : public QObject {
    Q_OBJECT
public:
    void hold(const QString &name) { _held.insert(name); }
    void release(const QString &name) {
        _held.remove(name);
        emit released(name);
    }
    bool isHeld(const QString &name) const { return _held.contains(name); }

    QCoro::Task<> pass(QString name) {
        QPointer self(this);
        while (self && self->_held.contains(name))
            co_await qCoro(this, &Holds::released);
    }

signals:
    void released(const QString &name);

private:
    QSet<QString> _held;
};

class FakeResearchStream : public Stream {
    Q_OBJECT
public:
    void start() override { started = true; }
    void stop() override { stopped = true; }
    void deliver(const QList<ResearchRequest> &requests) { emit value(QVariant::fromValue(requests)); }

    bool started = false;
    bool stopped = false;
};

class ScreenBackend : public FakeBackend {
    Q_OBJECT
public:
    using FakeBackend::FakeBackend;

    QStringList calls;
    Holds holds;
    // A failure message per operation name ("listKbs", "createKb", "loadNodes", "listDevices",
    // "listAgents", "startResearch", "decidePlan").
    QHash<QString, QString> failures;

    QList<Kb> kbs;
    QHash<QString, QList<KbNode>> nodes; // by knowledge base id
    QList<Device> devices;
    QList<Agent> agents;
    QPointer<FakeResearchStream> research;
    int researchOpened = 0;

    // A knowledge base createKb answers with; its name is the one asked for.
    QString nextKbId = QStringLiteral("kb-new");

    // Arguments are kept in named locals: g++ 12 mishandles temporaries across co_await. Results are
    // returned from local copies: QCoro's promise moves from any non-const lvalue given to co_return.
    QCoro::Task<QList<Kb>> listKbs() override {
        QCoro::Task<> call = _call(QStringLiteral("listKbs"), QString());
        co_await std::move(call);
        QList<Kb> listed = kbs;
        co_return listed;
    }
    QCoro::Task<Kb> createKb(QString name) override {
        QCoro::Task<> call = _call(QStringLiteral("createKb"), name);
        co_await std::move(call);
        Kb made;
        made.id = nextKbId;
        made.name = name;
        made.createdAt = QDateTime::currentDateTimeUtc();
        kbs.prepend(made);
        co_return made;
    }
    QCoro::Task<QList<KbNode>> loadNodes(QString kbId) override {
        QCoro::Task<> call = _call(QStringLiteral("loadNodes"), kbId);
        co_await std::move(call);
        co_return nodes.value(kbId);
    }
    QCoro::Task<QList<Agent>> listAgents() override {
        QCoro::Task<> call = _call(QStringLiteral("listAgents"), QString());
        co_await std::move(call);
        QList<Agent> listed = agents;
        co_return listed;
    }
    QCoro::Task<QList<Device>> listDevices() override {
        QCoro::Task<> call = _call(QStringLiteral("listDevices"), QString());
        co_await std::move(call);
        QList<Device> listed = devices;
        co_return listed;
    }
    std::unique_ptr<Stream> watchResearch() override {
        ++researchOpened;
        auto stream = std::make_unique<FakeResearchStream>();
        research = stream.get();
        return stream;
    }
    QCoro::Task<> startResearch(std::optional<QString> agentId, std::optional<QString> anchorNode,
                                std::optional<QString> deviceId, QString kbId, QString mode, QString runner,
                                QString topic) override {
        const QString none = QStringLiteral("-");
        const QStringList sent{kbId,
                               topic,
                               mode,
                               anchorNode.value_or(none),
                               runner,
                               deviceId.value_or(none),
                               agentId.value_or(none)};
        QCoro::Task<> call = _call(QStringLiteral("startResearch"), sent.join(QLatin1Char('|')));
        co_await std::move(call);
    }
    QCoro::Task<> decidePlan(QString requestId, bool approve) override {
        const QString decision =
            requestId + (approve ? QStringLiteral("|approve") : QStringLiteral("|reject"));
        QCoro::Task<> call = _call(QStringLiteral("decidePlan"), decision);
        co_await std::move(call);
    }

    // Calls of one operation, as "name:argument".
    QStringList callsOf(const QString &name) const {
        return calls.filter(QRegularExpression(QStringLiteral("^%1(:|$)").arg(name)));
    }

private:
    // Records the call, waits while its name is held, then fails when a failure is set for it.
    QCoro::Task<> _call(QString name, QString argument) {
        calls.append(argument.isEmpty() ? name : name + QLatin1Char(':') + argument);
        QCoro::Task<> passing = holds.pass(name);
        co_await std::move(passing);
        if (failures.contains(name))
            throw std::runtime_error(failures.value(name).toStdString());
    }
};

// Records from rows, as the data layer reads them.
inline Kb kbRow(const QString &id, const QString &name, const QString &createdAt = {}) {
    Json row{{"id", id.toStdString()}, {"name", name.toStdString()}};
    if (!createdAt.isEmpty())
        row["created_at"] = createdAt.toStdString();
    return Kb::fromJson(row);
}

inline KbNode nodeRow(const QString &id, const std::optional<QString> &parent, const QString &label,
                      int ord = 0, Json extra = Json::object()) {
    Json row{{"id", id.toStdString()},
             {"kb_id", "kb"},
             {"type", "topic"},
             {"label", label.toStdString()},
             {"ord", ord}};
    if (parent)
        row["parent_id"] = parent->toStdString();
    for (auto &[key, value] : extra.items())
        row[key] = value;
    return KbNode::fromJson(row);
}

inline ResearchRequest requestRow(const QString &id, const QString &status, Json extra = Json::object()) {
    Json row{{"id", id.toStdString()},
             {"kb_id", "kb"},
             {"topic", ("Topic " + id).toStdString()},
             {"status", status.toStdString()}};
    for (auto &[key, value] : extra.items())
        row[key] = value;
    return ResearchRequest::fromJson(row);
}

inline Device deviceRow(const QString &id, const QString &name) {
    return Device::fromJson(
        Json{{"id", id.toStdString()}, {"name", name.toStdString()}, {"platform", "windows"}});
}

inline Agent agentRow(const QString &id, const QString &kind, const QString &name,
                      const QString &deviceId = {}) {
    Json row{{"id", id.toStdString()}, {"kind", kind.toStdString()}, {"name", name.toStdString()}};
    if (!deviceId.isEmpty())
        row["device_id"] = deviceId.toStdString();
    return Agent::fromJson(row);
}

} // namespace kb::test
