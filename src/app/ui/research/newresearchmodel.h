#pragma once

#include "app/data/kbbackend.h"

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <optional>
#include <qcoro/qcorotask.h>

namespace kb {

// What the New research dialog would send.
struct ResearchDraft {
    std::optional<QString> kbId;
    QString topic; // as typed
    QString mode = QStringLiteral("zero");
    std::optional<QString> anchor;
    QString runner = QStringLiteral("cloud");
    std::optional<QString> deviceId;
    std::optional<QString> agentId;
};

// The first thing missing from a draft, in the order the dialog checks it; empty when it can be sent.
QString researchDraftProblem(const ResearchDraft &draft);

// The New research dialog's state: the knowledge bases to fill, the topic, from zero or under an anchor
// node, and, where the platform allows it, the cloud worker or a local agent on one of the user's
// desktops. Choice lists are {id, name} maps for the drop-downs.
class NewResearchModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(kb::KbBackend *backend READ backend WRITE setBackend NOTIFY backendChanged)
    Q_PROPERTY(bool localRunnerAllowed READ localRunnerAllowed WRITE setLocalRunnerAllowed NOTIFY backendChanged)
    Q_PROPERTY(bool kbLoading READ kbLoading NOTIFY kbsChanged)
    Q_PROPERTY(bool kbFailed READ kbFailed NOTIFY kbsChanged)
    Q_PROPERTY(QString kbError READ kbError NOTIFY kbsChanged)
    Q_PROPERTY(QVariantList kbs READ kbs NOTIFY kbsChanged)
    Q_PROPERTY(QString kbId READ kbId NOTIFY formChanged)
    Q_PROPERTY(QVariantList nodes READ nodes NOTIFY formChanged)
    Q_PROPERTY(QString mode READ mode WRITE setMode NOTIFY formChanged)
    Q_PROPERTY(QString anchor READ anchor WRITE setAnchor NOTIFY formChanged)
    Q_PROPERTY(QString runner READ runner WRITE setRunner NOTIFY formChanged)
    Q_PROPERTY(bool runnerChoice READ runnerChoice NOTIFY formChanged)
    Q_PROPERTY(QVariantList devices READ devices NOTIFY formChanged)
    Q_PROPERTY(QVariantList deviceAgents READ deviceAgents NOTIFY formChanged)
    Q_PROPERTY(QString deviceId READ deviceId NOTIFY formChanged)
    Q_PROPERTY(QString agentId READ agentId WRITE setAgentId NOTIFY formChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY formChanged)
    Q_PROPERTY(QString error READ error NOTIFY formChanged)
public:
    enum class State { loading, failed, ready };

    explicit NewResearchModel(QObject *parent = nullptr);

    KbBackend *backend() const { return _backend; }
    void setBackend(KbBackend *backend);
    bool localRunnerAllowed() const { return _localRunnerAllowed; }
    void setLocalRunnerAllowed(bool allowed);

    State kbState() const { return _kbState; }
    bool kbLoading() const { return _kbState == State::loading; }
    bool kbFailed() const { return _kbState == State::failed; }
    QString kbError() const { return _kbError; }
    QVariantList kbs() const { return _kbs; }
    QString kbId() const { return _draft.kbId.value_or(QString()); }
    QVariantList nodes() const { return _nodes; }
    QString mode() const { return _draft.mode; }
    void setMode(const QString &mode);
    QString anchor() const { return _draft.anchor.value_or(QString()); }
    void setAnchor(const QString &id);
    QString runner() const { return _draft.runner; }
    void setRunner(const QString &runner);
    bool runnerChoice() const { return _localRunnerAllowed && !_devices.isEmpty(); }
    QVariantList devices() const;
    QVariantList deviceAgents() const;
    QString deviceId() const { return _draft.deviceId.value_or(QString()); }
    QString agentId() const { return _draft.agentId.value_or(QString()); }
    void setAgentId(const QString &id);
    bool busy() const { return _busy; }
    QString error() const { return _error; }

    // Chooses the knowledge base: clears the anchor and loads the knowledge base's nodes for the anchor list.
    Q_INVOKABLE void pickKb(const QString &id);
    // Chooses the desktop; its local agent is filled in when it has exactly one.
    Q_INVOKABLE void pickDevice(const QString &id);
    // Checks the form and creates the request; created() follows on success.
    Q_INVOKABLE void submit(const QString &topic);

    // Loads the knowledge bases and, when the local runner is allowed, the desktops and local agents.
    void start();
    void classBegin() override {}
    void componentComplete() override { start(); }

    QCoro::Task<> _loadKbs();
    QCoro::Task<> _loadLocal();
    QCoro::Task<> _loadNodes(QString kbId);
    QCoro::Task<> _submit(QString topic);

signals:
    void backendChanged();
    void kbsChanged();
    void formChanged();
    // The request was created: the dialog closes with the answer yes.
    void created();

private:
    QList<Agent> _agentsOf(const QString &deviceId) const;

    QPointer<KbBackend> _backend;
    bool _localRunnerAllowed = false;
    bool _started = false;
    State _kbState = State::loading;
    QString _kbError;
    QVariantList _kbs;
    QVariantList _nodes;
    QList<Device> _devices;
    QList<Agent> _localAgents;
    ResearchDraft _draft;
    bool _busy = false;
    QString _error;
};

} // namespace kb
