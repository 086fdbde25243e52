#pragma once

#include "app/data/kbbackend.h"

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <optional>

namespace kb {

// "Run research on this desktop": loads the knowledge bases and this desktop's local agents once, and
// composes the run_research payload from the chosen agent, the chosen knowledge base and the topic.
class RunResearchDialogModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(kb::KbBackend *backend READ backend WRITE setBackend NOTIFY loadChanged)
    Q_PROPERTY(QString deviceId READ deviceId WRITE setDeviceId NOTIFY loadChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY loadChanged)
    Q_PROPERTY(QString loadError READ loadError NOTIFY loadChanged)
    Q_PROPERTY(bool noAgent READ noAgent NOTIFY loadChanged)
    Q_PROPERTY(QStringList agentNames READ agentNames NOTIFY loadChanged)
    Q_PROPERTY(QStringList kbNames READ kbNames NOTIFY loadChanged)
    Q_PROPERTY(int agentIndex READ agentIndex WRITE setAgentIndex NOTIFY choiceChanged)
    Q_PROPERTY(int kbIndex READ kbIndex WRITE setKbIndex NOTIFY choiceChanged)
    Q_PROPERTY(QString topic READ topic WRITE setTopic NOTIFY choiceChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
public:
    explicit RunResearchDialogModel(QObject *parent = nullptr);

    KbBackend *backend() const { return _backend; }
    void setBackend(KbBackend *backend);
    QString deviceId() const { return _deviceId; }
    void setDeviceId(const QString &deviceId);

    bool loading() const { return _loading; }
    QString loadError() const { return _loadError; }
    // Loaded, and this desktop has no local agent: the dialog says so instead of showing the form.
    bool noAgent() const { return !_loading && _loadError.isEmpty() && _agents.isEmpty(); }
    QStringList agentNames() const;
    QStringList kbNames() const;
    int agentIndex() const { return _agentIndex; }
    void setAgentIndex(int index);
    int kbIndex() const { return _kbIndex; }
    void setKbIndex(int index);
    QString topic() const { return _topic; }
    void setTopic(const QString &topic);
    QString error() const { return _error; }

    // Send: answered() when an agent and a knowledge base are chosen and the topic has at least three
    // characters without the blanks around it; otherwise the error text is set and the dialog stays.
    Q_INVOKABLE void send();
    // What the dialog answered with: kb_id, topic, agent_id; std::nullopt before it answered.
    std::optional<Json> payload() const { return _payload; }

    void classBegin() override {}
    void componentComplete() override;

signals:
    void loadChanged();
    void choiceChanged();
    void errorChanged();
    void answered();

private:
    QCoro::Task<> _load();

    QPointer<KbBackend> _backend;
    QString _deviceId;
    bool _complete = false;
    bool _started = false;
    bool _loading = true;
    QString _loadError;
    QList<Kb> _kbs;
    QList<Agent> _agents;
    int _agentIndex = -1;
    int _kbIndex = -1;
    QString _topic;
    QString _error;
    std::optional<Json> _payload;
};

} // namespace kb
