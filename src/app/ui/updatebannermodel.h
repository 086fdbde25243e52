#pragma once

#include "app/update/updatecontroller.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace kb {

// What the update banner shows, derived from the update controller at every change; no state of its own.
class UpdateBannerModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kb::UpdateController *controller READ controller WRITE setController NOTIFY controllerChanged)
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString detail READ detail NOTIFY changed)
    Q_PROPERTY(bool canUpdate READ canUpdate NOTIFY changed)
    Q_PROPERTY(bool canDismiss READ canDismiss NOTIFY changed)
    Q_PROPERTY(bool installing READ installing NOTIFY changed)
    Q_PROPERTY(bool progressKnown READ progressKnown NOTIFY progressChanged)
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
public:
    using QObject::QObject;

    UpdateController *controller() const { return _controller; }
    void setController(UpdateController *controller);

    // Hidden without a manifest, with nothing to do, or once dismissed.
    bool shown() const;
    QString title() const;
    // The status, else the waiting note, else the release notes; empty for none.
    QString detail() const;
    bool canUpdate() const;
    bool canDismiss() const;
    bool installing() const { return _controller && _controller->installing(); }
    // Whether the download's size is known, and the share received (0 to 1).
    bool progressKnown() const;
    double progress() const;

    Q_INVOKABLE void updateNow();
    Q_INVOKABLE void dismiss();

signals:
    void controllerChanged();
    void changed();
    void progressChanged();

private:
    QPointer<UpdateController> _controller;
};

} // namespace kb
