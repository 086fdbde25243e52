#include "app/ui/devices/devicedetailmodel.h"

#include "app/ui/devices/commandresult.h"
#include "app/ui/devices/runresearchdialogmodel.h"
#include "app/ui/viewformat.h"

#include <QClipboard>
#include <QGuiApplication>

namespace kb {

DeviceDetailModel::DeviceDetailModel(QObject *parent) : QObject(parent) {}

DeviceDetailModel::~DeviceDetailModel() = default;

void DeviceDetailModel::setBackend(KbBackend *backend) {
    if (backend == _backend)
        return;
    disconnect(_healthConnection);
    _backend = backend;
    if (_backend && _backend->connectionHealth())
        _healthConnection = connect(_backend->connectionHealth(), &ConnectionHealth::reconnectingChanged,
                                    this, &DeviceDetailModel::reconnectingChanged);
    emit deviceChanged();
    emit reconnectingChanged();
    _watch();
}

void DeviceDetailModel::setDeviceId(const QString &deviceId) {
    if (deviceId == _deviceId)
        return;
    _deviceId = deviceId;
    emit deviceChanged();
    _watch();
}

void DeviceDetailModel::setPlatform(const QString &platform) {
    if (platform == _platform)
        return;
    _platform = platform;
    emit headerChanged();
}

void DeviceDetailModel::setThisDevice(bool thisDevice) {
    if (thisDevice == _thisDevice)
        return;
    _thisDevice = thisDevice;
    emit headerChanged();
}

QString DeviceDetailModel::headerText() const {
    return _thisDevice ? QStringLiteral("This device. It runs the commands below.") : _platform;
}

void DeviceDetailModel::setCanSend(bool canSend) {
    if (canSend == _canSend)
        return;
    _canSend = canSend;
    emit canSendChanged();
}

bool DeviceDetailModel::reconnecting() const {
    return _backend && _backend->connectionHealth() && _backend->connectionHealth()->reconnecting();
}

void DeviceDetailModel::componentComplete() {
    _complete = true;
    _watch();
}

void DeviceDetailModel::_watch() {
    if (!_complete)
        return;
    _stream.reset(); // a detail follows one device; its list closes when it goes
    _list.apply({});
    _waiting = true;
    _error.clear();
    emit listStateChanged();
    if (!_backend || _deviceId.isEmpty())
        return;
    _stream = _backend->watchCommands(_deviceId);
    if (!_stream)
        return;
    connect(_stream.get(), &Stream::value, this,
            [this](const QVariant &value) { _onCommands(liveRowsOf<DeviceCommand>(value)); });
    connect(_stream.get(), &Stream::error, this, [this](const QString &message) {
        _error = message;
        emit listStateChanged();
    });
    _stream->start();
}

void DeviceDetailModel::_onCommands(const LiveRows<DeviceCommand> &commands) {
    const bool wasEmpty = empty();
    const bool wasWaiting = _waiting;
    _waiting = false;
    _list.applyLive(commands);
    if (wasWaiting || wasEmpty != empty())
        emit listStateChanged();
}

void DeviceDetailModel::ping() {
    send(QStringLiteral("ping"), Json::object());
}

void DeviceDetailModel::syncAgents() {
    send(QStringLiteral("sync_agents"), Json::object());
}

void DeviceDetailModel::sendResearch(RunResearchDialogModel *dialog) {
    if (!dialog)
        return;
    if (std::optional<Json> payload = dialog->payload())
        send(QStringLiteral("run_research"), std::move(*payload));
}

void DeviceDetailModel::send(const QString &kind, Json payload) {
    if (!_canSend || _sending || !_backend || _deviceId.isEmpty())
        return;
    _send(kind, std::move(payload));
}

QCoro::Task<> DeviceDetailModel::_send(QString kind, Json payload) {
    QPointer self(this);
    _sending = true;
    emit sendingChanged();
    QString failure;
    try {
        QCoro::Task<> sending = _backend->sendCommand(_deviceId, kind, std::move(payload));
        co_await std::move(sending);
    } catch (...) {
        failure = errorMessage(std::current_exception());
    }
    if (!self)
        co_return;
    if (!failure.isEmpty())
        emit message(failure);
    _sending = false;
    emit sendingChanged();
}

void DeviceDetailModel::copyResult(int row) {
    if (row < 0 || row >= _list.rowCount())
        return;
    const QString text = commandResultText(_list.commandAt(row), std::nullopt);
    if (text.isEmpty())
        return;
    QGuiApplication::clipboard()->setText(text);
    emit message(QStringLiteral("Result copied."));
}

} // namespace kb
