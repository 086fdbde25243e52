#include "app/ui/research/researchsectionmodel.h"

namespace kb {

ResearchSectionModel::ResearchSectionModel(QObject *parent)
    : QObject(parent), _requests(new ResearchListModel(this)),
      _clock([] { return QDateTime::currentDateTimeUtc(); }) {
    _now = _clock();
    _clockTimer.setInterval(std::chrono::seconds(30));
    connect(&_clockTimer, &QTimer::timeout, this, &ResearchSectionModel::_tick);
    connect(_requests, &ResearchListModel::presentChanged, this, &ResearchSectionModel::loadedChanged);
}

ResearchSectionModel::~ResearchSectionModel() = default;

void ResearchSectionModel::setBackend(KbBackend *backend) {
    if (backend == _backend)
        return;
    _backend = backend;
    emit backendChanged();
    _startLiveList();
}

void ResearchSectionModel::setWide(bool wide) {
    if (wide == _wide)
        return;
    _wide = wide;
    emit wideChanged();
    _updateShown();
}

void ResearchSectionModel::setShown(bool shown) {
    if (shown == _shown)
        return;
    _shown = shown;
    emit shownChanged();
    if (_shown) {
        _tick(); // the texts measured against now catch up with the time spent hidden
        _clockTimer.start();
        _startLiveList();
    } else {
        _clockTimer.stop();
    }
}

void ResearchSectionModel::setCapabilities(FrameCapabilities *capabilities) {
    if (capabilities == _capabilities)
        return;
    _capabilities = capabilities;
    emit capabilitiesChanged();
}

void ResearchSectionModel::setPlatform(int platform) {
    if (platform == _platform)
        return;
    _platform = platform;
    emit capabilitiesChanged();
}

bool ResearchSectionModel::localRunnerAllowed() const {
    return _capabilities &&
           _capabilities->value().allows(QStringLiteral("research.local"), KbPlatform(_platform));
}

void ResearchSectionModel::setClock(Clock clock, std::chrono::milliseconds tick) {
    _clock = std::move(clock);
    _clockTimer.setInterval(tick);
    _tick();
}

void ResearchSectionModel::_startLiveList() {
    if (_stream || !_backend || !_shown)
        return;
    _stream = _backend->watchResearch();
    if (!_stream)
        return;
    connect(_stream.get(), &Stream::value, this,
            [this](const QVariant &value) { _onList(liveRowsOf<ResearchRequest>(value)); });
    _stream->start();
}

void ResearchSectionModel::_onList(const LiveRows<ResearchRequest> &requests) {
    _tick();
    _requests->deliverLive(requests);
    _updateShown();
}

void ResearchSectionModel::_tick() {
    const QDateTime now = _clock();
    if (now == _now)
        return;
    _now = now;
    emit nowChanged();
}

void ResearchSectionModel::_updateShown(bool selectionMoved) {
    QString shown;
    if (_wide && _requests->rowCount() > 0)
        shown = _requests->find(_selectedId) ? _selectedId : _requests->rows().first().id;
    const int row = shown.isEmpty() ? -1 : _requests->rowOf(shown);
    if (!selectionMoved && shown == _shownId && row == _lastShownRow)
        return;
    _shownId = shown;
    _lastShownRow = row;
    emit selectionChanged();
}

void ResearchSectionModel::open(int row) {
    if (row < 0 || row >= _requests->rowCount())
        return;
    const QString id = _requests->rows()[row].id;
    if (!_wide) {
        emit pageRequested(id);
        return;
    }
    const bool selectionMoved = id != _selectedId;
    _selectedId = id;
    _updateShown(selectionMoved);
}

void ResearchSectionModel::newResearchClosed(bool created) {
    if (created)
        emit message(QStringLiteral("Research queued."));
}

} // namespace kb
