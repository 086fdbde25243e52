#include "app/ui/updatebannermodel.h"

namespace kb {

void UpdateBannerModel::setController(UpdateController *controller) {
    if (_controller == controller)
        return;
    if (_controller)
        _controller->disconnect(this);
    _controller = controller;
    if (_controller) {
        connect(_controller, &UpdateController::changed, this, &UpdateBannerModel::changed);
        connect(_controller, &UpdateController::downloadProgressChanged, this,
                &UpdateBannerModel::progressChanged);
    }
    emit controllerChanged();
    emit changed();
    emit progressChanged();
}

bool UpdateBannerModel::shown() const {
    return _controller && _controller->hasManifest() && _controller->action() != UpdateAction::none &&
           !_controller->dismissed();
}

QString UpdateBannerModel::title() const {
    return QStringLiteral("Update available ") + (_controller ? _controller->availableVersion() : QString());
}

QString UpdateBannerModel::detail() const {
    if (!_controller)
        return {};
    if (!_controller->status().isEmpty())
        return _controller->status();
    if (_controller->action() == UpdateAction::waitForTask)
        return QStringLiteral("Update after the running task finishes.");
    return _controller->notes();
}

bool UpdateBannerModel::canUpdate() const {
    return _controller && _controller->action() != UpdateAction::waitForTask && !_controller->installing();
}

bool UpdateBannerModel::canDismiss() const {
    return _controller && !_controller->installing();
}

bool UpdateBannerModel::progressKnown() const {
    return _controller && _controller->bytesTotal() > 0;
}

double UpdateBannerModel::progress() const {
    if (!progressKnown())
        return 0;
    return qBound(0.0, double(_controller->bytesReceived()) / double(_controller->bytesTotal()), 1.0);
}

void UpdateBannerModel::updateNow() {
    if (canUpdate())
        _controller->startUpdate();
}

void UpdateBannerModel::dismiss() {
    if (canDismiss())
        _controller->dismiss();
}

} // namespace kb
