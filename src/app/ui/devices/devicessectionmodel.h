#pragma once

#include "app/data/kbbackend.h"
#include "app/ui/latestload.h"
#include "app/ui/signedinframe.h"

#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace kb {

// The line under a device's name: its platform, " - this device" on this desktop, and a second line
// "seen " + the date it last reported in, when it has.
QString deviceRowSubtitle(const Device &device, const QString &thisDeviceId);

// The user's desktops in the order received (newest first), as their rows show them.
class DeviceListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { IdRole = Qt::UserRole + 1, NameRole, SubtitleRole, ThreeLineRole, ShownRole };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void setDevices(QList<Device> devices);
    void setThisDevice(const QString &deviceId);
    // The row drawn as selected (-1: none).
    void setShownRow(int row);
    const QList<Device> &devices() const { return _devices; }

private:
    QList<Device> _devices;
    QString _thisDevice;
    int _shownRow = -1;
    QString _shownId;
};

// The devices section: the device list (loaded when the page is built, on Refresh, and when this desktop
// finishes registering), the desktop whose detail the wide layout shows, and the log file's line.
class DevicesSectionModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(kb::KbBackend *backend READ backend WRITE setBackend NOTIFY backendChanged)
    Q_PROPERTY(int platform READ platform WRITE setPlatform NOTIFY permissionsChanged)
    Q_PROPERTY(
        kb::FrameCapabilities *capabilities READ capabilities WRITE setCapabilities NOTIFY permissionsChanged)
    Q_PROPERTY(QString deviceId READ deviceId WRITE setDeviceId NOTIFY deviceIdChanged)
    Q_PROPERTY(bool wide READ wide WRITE setWide NOTIFY shownChanged)
    Q_PROPERTY(QString logPath READ logPath WRITE setLogPath NOTIFY logPathChanged)
    Q_PROPERTY(QString logLine READ logLine NOTIFY logPathChanged)
    Q_PROPERTY(bool canSend READ canSend NOTIFY permissionsChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY listChanged)
    Q_PROPERTY(QString error READ error NOTIFY listChanged)
    Q_PROPERTY(bool empty READ empty NOTIFY listChanged)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY permissionsChanged)
    Q_PROPERTY(QAbstractItemModel *devices READ devices CONSTANT)
    Q_PROPERTY(int shownRow READ shownRow NOTIFY shownChanged)
    Q_PROPERTY(QVariantMap shownDevice READ shownDevice NOTIFY shownChanged)
    Q_PROPERTY(QString shownDeviceId READ shownDeviceId NOTIFY shownDeviceIdChanged)
public:
    explicit DevicesSectionModel(QObject *parent = nullptr);

    KbBackend *backend() const { return _backend; }
    void setBackend(KbBackend *backend);
    int platform() const { return int(_platform); }
    void setPlatform(int platform);
    FrameCapabilities *capabilities() const { return _capabilities; }
    void setCapabilities(FrameCapabilities *capabilities);
    QString deviceId() const { return _deviceId; }
    // Once this desktop has registered, the list is loaded again so that its row shows.
    void setDeviceId(const QString &deviceId);
    bool wide() const { return _wide; }
    void setWide(bool wide);
    QString logPath() const { return _logPath; }
    void setLogPath(const QString &path);
    // "Log file: " and the path; empty without a log.
    QString logLine() const;

    // The detail offers the three commands: only on a phone, with "research.local".
    bool canSend() const;
    bool loading() const { return _loading; }
    QString error() const { return _error; }
    bool empty() const { return !_loading && _error.isEmpty() && _list.devices().isEmpty(); }
    QString emptyText() const;
    DeviceListModel *devices() { return &_list; }

    // The device of the wide layout's detail: the selected one, else this desktop, else the first; none
    // in the narrow layout or with an empty list.
    int shownRow() const;
    QString shownDeviceId() const { return _shownId; }
    // id, name, platform, isThisDevice of the shown device; empty when none.
    QVariantMap shownDevice() const;
    // The same for the device of a row.
    Q_INVOKABLE QVariantMap deviceAt(int row) const;

    // A new device-list request; the selection stays.
    Q_INVOKABLE void reload();
    // Wide: selects the device (the detail follows). Narrow: asks for its detail page (openPage).
    Q_INVOKABLE void open(int row);
    // Opens the folder that holds the log file.
    Q_INVOKABLE void openLogFolder() const;

    void classBegin() override {}
    void componentComplete() override;

signals:
    void backendChanged();
    void permissionsChanged();
    void deviceIdChanged();
    void logPathChanged();
    void listChanged();
    void shownChanged();
    // Only when another device is shown: its detail is built anew then, and only then.
    void shownDeviceIdChanged();
    // Narrow layout: push the detail page of this device (see deviceAt).
    void openPage(const QVariantMap &device);

private:
    void _updateShown();
    Capabilities _capabilityValue() const;

    QPointer<KbBackend> _backend;
    KbPlatform _platform = KbPlatform::desktop;
    QPointer<FrameCapabilities> _capabilities;
    QString _deviceId;
    bool _wide = false;
    QString _logPath;
    bool _complete = false;
    bool _loading = true;
    QString _error;
    LatestLoad _load;
    DeviceListModel _list;
    QString _selectedId;
    int _shownRow = -1;
    QString _shownId;
};

// The folder of a log file path written with either kind of slash; empty when it names no folder.
QString folderOfPath(const QString &path);

} // namespace kb
