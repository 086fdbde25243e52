#pragma once

#include "app/data/kbbackend.h"
#include "app/ui/devices/commandlistmodel.h"
#include "app/ui/devices/runresearchdialogmodel.h"

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>
#include <memory>

namespace kb {

// One desktop's detail: its header, its commands followed live from the moment the detail is built until
// it goes, and, where this platform may send, the three commands.
class DeviceDetailModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(kb::KbBackend *backend READ backend WRITE setBackend NOTIFY deviceChanged)
    Q_PROPERTY(QString deviceId READ deviceId WRITE setDeviceId NOTIFY deviceChanged)
    Q_PROPERTY(QString platform READ platform WRITE setPlatform NOTIFY headerChanged)
    Q_PROPERTY(bool isThisDevice READ isThisDevice WRITE setThisDevice NOTIFY headerChanged)
    Q_PROPERTY(QString headerText READ headerText NOTIFY headerChanged)
    Q_PROPERTY(bool canSend READ canSend WRITE setCanSend NOTIFY canSendChanged)
    Q_PROPERTY(bool sending READ sending NOTIFY sendingChanged)
    Q_PROPERTY(bool reconnecting READ reconnecting NOTIFY reconnectingChanged)
    Q_PROPERTY(bool waiting READ waiting NOTIFY listStateChanged)
    Q_PROPERTY(QString error READ error NOTIFY listStateChanged)
    Q_PROPERTY(bool empty READ empty NOTIFY listStateChanged)
    Q_PROPERTY(QAbstractItemModel *commands READ commands CONSTANT)
public:
    explicit DeviceDetailModel(QObject *parent = nullptr);
    ~DeviceDetailModel() override;

    KbBackend *backend() const { return _backend; }
    void setBackend(KbBackend *backend);
    QString deviceId() const { return _deviceId; }
    void setDeviceId(const QString &deviceId);
    QString platform() const { return _platform; }
    void setPlatform(const QString &platform);
    bool isThisDevice() const { return _thisDevice; }
    void setThisDevice(bool thisDevice);
    // "This device. It runs the commands below." on this desktop, the platform on others.
    QString headerText() const;
    bool canSend() const { return _canSend; }
    void setCanSend(bool canSend);

    bool sending() const { return _sending; }
    bool reconnecting() const;
    // Before the first list has come.
    bool waiting() const { return _waiting; }
    QString error() const { return _error; }
    bool empty() const { return !_waiting && _error.isEmpty() && _list.rowCount() == 0; }
    CommandListModel *commands() { return &_list; }

    // Each sends one command with an empty payload; nothing while a send is under way or where this
    // platform may not send. Failures are reported through message().
    Q_INVOKABLE void ping();
    Q_INVOKABLE void syncAgents();
    // Sends run_research with the payload the dialog answered with.
    Q_INVOKABLE void sendResearch(kb::RunResearchDialogModel *dialog);
    // Puts the command's whole result text on the clipboard.
    Q_INVOKABLE void copyResult(int row);

    void send(const QString &kind, Json payload);

    void classBegin() override {}
    void componentComplete() override;

signals:
    void deviceChanged();
    void headerChanged();
    void canSendChanged();
    void sendingChanged();
    void reconnectingChanged();
    void listStateChanged();
    // A short message for the window's message area.
    void message(const QString &text);

private:
    void _watch();
    void _onCommands(const LiveRows<DeviceCommand> &commands);
    QCoro::Task<> _send(QString kind, Json payload);

    QPointer<KbBackend> _backend;
    QString _deviceId;
    QString _platform;
    bool _thisDevice = false;
    bool _canSend = false;
    bool _complete = false;
    bool _sending = false;
    bool _waiting = true;
    QString _error;
    CommandListModel _list;
    std::unique_ptr<Stream> _stream;
    QMetaObject::Connection _healthConnection;
};

} // namespace kb
