#pragma once

#include "app/data/kbbackend.h"
#include "app/device/localagentcheck.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>
#include <optional>

namespace kb {

// The "New agent" dialog: its inputs, the checks of Save in their order, the local agent check and the
// insert. The agents section sets it up (AgentsSectionModel::prepareDialog). Once dismissed, nothing that
// is still under way has any further effect.
class AgentDialogModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString kind READ kind WRITE setKind NOTIFY kindChanged)
    Q_PROPERTY(bool localAllowed READ localAllowed NOTIFY setupChanged)
    Q_PROPERTY(bool urlAllowed READ urlAllowed NOTIFY setupChanged)
    Q_PROPERTY(bool showsChoice READ showsChoice NOTIFY setupChanged)
    Q_PROPERTY(bool showsUrlOnlyNote READ showsUrlOnlyNote NOTIFY setupChanged)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY inputChanged)
    Q_PROPERTY(QString folder READ folder WRITE setFolder NOTIFY inputChanged)
    Q_PROPERTY(QString agentName READ agentName WRITE setAgentName NOTIFY inputChanged)
    Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY inputChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
    Q_PROPERTY(bool inserting READ inserting NOTIFY stateChanged)
    Q_PROPERTY(QString error READ error NOTIFY stateChanged)
public:
    struct Setup {
        QPointer<KbBackend> backend;
        bool localAllowed = false;
        bool urlAllowed = false;
        std::optional<QString> deviceId;
        LocalAgentCheck check; // empty where local agents may not be made
    };

    explicit AgentDialogModel(QObject *parent = nullptr);

    // What may be made and with what; the kind starts as "local" when local agents may be made here.
    void setUp(Setup setup);

    QString kind() const { return _kind; }
    void setKind(const QString &kind);
    bool localAllowed() const { return _setup.localAllowed; }
    bool urlAllowed() const { return _setup.urlAllowed; }
    bool showsChoice() const { return _setup.localAllowed && _setup.urlAllowed; }
    bool showsUrlOnlyNote() const { return _setup.urlAllowed && !_setup.localAllowed; }

    QString name() const { return _name; }
    void setName(const QString &name);
    QString folder() const { return _folder; }
    void setFolder(const QString &folder);
    QString agentName() const { return _agentName; }
    void setAgentName(const QString &agentName);
    QString url() const { return _url; }
    void setUrl(const QString &url);

    // A check or the insert runs; both actions wait.
    bool busy() const { return _phase != Phase::idle; }
    // The insert runs: the dialog cannot be dismissed, so an agent it creates is always listed.
    bool inserting() const { return _phase == Phase::inserting; }
    QString error() const { return _error; }
    bool dismissed() const { return _dismissed; }

    // Validates, checks a local agent's name and creates the agent; finished(true) once it exists.
    Q_INVOKABLE void save();
    // The dialog went away (Cancel, Escape, a click outside). Work under way ends without effect.
    Q_INVOKABLE void dismiss();

signals:
    void setupChanged();
    void kindChanged();
    void inputChanged();
    void stateChanged();
    // The agent was created; the dialog closes.
    void created();

private:
    enum class Phase { idle, checking, inserting };

    QCoro::Task<> _save();
    void _setPhase(Phase phase, const QString &error);

    Setup _setup;
    QString _kind = QStringLiteral("url");
    QString _name;
    QString _folder;
    QString _agentName;
    QString _url;
    Phase _phase = Phase::idle;
    QString _error;
    bool _dismissed = false;
};

// Whether the text is a full web address: scheme http or https and a host.
bool isFullHttpUrl(const QString &text);

} // namespace kb
