#include "app/ui/devices/devicessectionmodel.h"

#include "app/ui/viewformat.h"

#include <QDesktopServices>
#include <QDir>
#include <QUrl>

namespace kb {

QString deviceRowSubtitle(const Device &device, const QString &thisDeviceId) {
    QString text = device.platform;
    if (!thisDeviceId.isEmpty() && device.id == thisDeviceId)
        text += QStringLiteral(" - this device");
    if (device.lastSeen)
        text += QStringLiteral("\nseen ") + shortDate(device.lastSeen);
    return text;
}

QString folderOfPath(const QString &path) {
    const qsizetype slash = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    if (slash < 0)
        return {};
    return slash == 0 ? path.left(1) : path.left(slash);
}

int DeviceListModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : int(_devices.size());
}

QVariant DeviceListModel::data(const QModelIndex &index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Device &device = _devices.at(index.row());
    switch (role) {
    case IdRole:
        return device.id;
    case NameRole:
        return device.name;
    case SubtitleRole:
        return deviceRowSubtitle(device, _thisDevice);
    case ThreeLineRole:
        return device.lastSeen.has_value();
    case ShownRole:
        return index.row() == _shownRow;
    }
    return {};
}

QHash<int, QByteArray> DeviceListModel::roleNames() const {
    return {{IdRole, "deviceId"},
            {NameRole, "name"},
            {SubtitleRole, "subtitle"},
            {ThreeLineRole, "threeLine"},
            {ShownRole, "shown"}};
}

void DeviceListModel::setDevices(QList<Device> devices) {
    beginResetModel();
    _devices = std::move(devices);
    _shownRow = -1;
    endResetModel();
}

void DeviceListModel::setThisDevice(const QString &deviceId) {
    if (deviceId == _thisDevice)
        return;
    _thisDevice = deviceId;
    if (!_devices.isEmpty())
        emit dataChanged(index(0), index(int(_devices.size()) - 1), {SubtitleRole});
}

void DeviceListModel::setShownRow(int row) {
    if (row == _shownRow)
        return;
    const int before = _shownRow;
    _shownRow = row;
    for (int changed : {before, row}) {
        if (changed >= 0 && changed < _devices.size())
            emit dataChanged(index(changed), index(changed), {ShownRole});
    }
}

DevicesSectionModel::DevicesSectionModel(QObject *parent) : QObject(parent) {}

void DevicesSectionModel::setBackend(KbBackend *backend) {
    if (backend == _backend)
        return;
    _backend = backend;
    emit backendChanged();
    if (_complete)
        reload();
}

void DevicesSectionModel::setPlatform(int platform) {
    if (KbPlatform(platform) == _platform)
        return;
    _platform = KbPlatform(platform);
    emit permissionsChanged();
}

void DevicesSectionModel::setCapabilities(FrameCapabilities *capabilities) {
    if (capabilities == _capabilities)
        return;
    _capabilities = capabilities;
    emit permissionsChanged();
}

void DevicesSectionModel::setDeviceId(const QString &deviceId) {
    if (deviceId == _deviceId)
        return;
    const bool registered = _deviceId.isEmpty() && !deviceId.isEmpty();
    _deviceId = deviceId;
    _list.setThisDevice(deviceId);
    emit deviceIdChanged();
    // The list was read before this desktop had a row: read it again so that the row appears.
    if (registered && _complete)
        reload();
    _updateShown();
    emit shownChanged(); // whether the shown device is this one may have changed
}

void DevicesSectionModel::setWide(bool wide) {
    if (wide == _wide)
        return;
    _wide = wide;
    _updateShown();
}

void DevicesSectionModel::setLogPath(const QString &path) {
    if (path == _logPath)
        return;
    _logPath = path;
    emit logPathChanged();
}

QString DevicesSectionModel::logLine() const {
    return _logPath.isEmpty() ? QString() : QStringLiteral("Log file: ") + _logPath;
}

Capabilities DevicesSectionModel::_capabilityValue() const {
    return _capabilities ? _capabilities->value() : Capabilities();
}

bool DevicesSectionModel::canSend() const {
    return canSendDeviceCommands(_capabilityValue(), _platform);
}

QString DevicesSectionModel::emptyText() const {
    return _platform == KbPlatform::desktop
               ? QStringLiteral("This device registers itself after sign-in.")
               : QStringLiteral("No desktop yet. Install the desktop app and sign in there.");
}

void DevicesSectionModel::componentComplete() {
    _complete = true;
    reload();
}

void DevicesSectionModel::reload() {
    if (!_backend)
        return;
    _loading = true;
    _error.clear();
    emit listChanged();
    auto show = [this](QList<Device> devices, const QString &failure) {
        _loading = false;
        _error = failure;
        _list.setDevices(failure.isEmpty() ? std::move(devices) : QList<Device>());
        _shownRow = -2; // the rows are new: whatever was shown is told again
        emit listChanged();
        _updateShown();
    };
    _load.apply(this, _backend->listDevices(), std::move(show));
}

int DevicesSectionModel::shownRow() const {
    return _shownRow < 0 ? -1 : _shownRow;
}

void DevicesSectionModel::_updateShown() {
    const QList<Device> &devices = _list.devices();
    int row = -1;
    if (_wide && !devices.isEmpty()) {
        const QString wanted = _selectedId.isEmpty() ? _deviceId : _selectedId;
        for (int at = 0; at < devices.size() && row < 0; ++at) {
            if (!wanted.isEmpty() && devices.at(at).id == wanted)
                row = at;
        }
        if (row < 0)
            row = 0;
    }
    _list.setShownRow(row);
    const QString id = row < 0 ? QString() : devices.at(row).id;
    if (row != _shownRow) {
        _shownRow = row;
        emit shownChanged();
    }
    if (id != _shownId) {
        _shownId = id;
        emit shownDeviceIdChanged();
    }
}

QVariantMap DevicesSectionModel::shownDevice() const {
    return deviceAt(shownRow());
}

QVariantMap DevicesSectionModel::deviceAt(int row) const {
    const QList<Device> &devices = _list.devices();
    if (row < 0 || row >= devices.size())
        return {};
    const Device &device = devices.at(row);
    return {{QStringLiteral("id"), device.id},
            {QStringLiteral("name"), device.name},
            {QStringLiteral("platform"), device.platform},
            {QStringLiteral("isThisDevice"), !_deviceId.isEmpty() && device.id == _deviceId}};
}

void DevicesSectionModel::open(int row) {
    const QList<Device> &devices = _list.devices();
    if (row < 0 || row >= devices.size())
        return;
    if (_wide) {
        _selectedId = devices.at(row).id;
        _updateShown();
    } else {
        emit openPage(deviceAt(row));
    }
}

void DevicesSectionModel::openLogFolder() const {
    const QString folder = folderOfPath(_logPath);
    if (!folder.isEmpty())
        QDesktopServices::openUrl(QUrl::fromLocalFile(QDir::fromNativeSeparators(folder)));
}

} // namespace kb
