#include "app/ui/research/progresslinesmodel.h"

namespace kb {

void ProgressLinesModel::setRequest(const QVariant &request) {
    _request = request;
    emit requestChanged();
    _update();
}

void ProgressLinesModel::setNow(const QDateTime &now) {
    if (now == _now)
        return;
    _now = now;
    emit nowChanged();
    _update();
}

void ProgressLinesModel::_update() {
    ProgressLines lines;
    if (_request.metaType() == QMetaType::fromType<ResearchRequest>() && _now.isValid())
        lines = progressLines(_request.value<ResearchRequest>(), _now);
    if (lines == _lines)
        return;
    _lines = std::move(lines);
    emit linesChanged();
}

} // namespace kb
