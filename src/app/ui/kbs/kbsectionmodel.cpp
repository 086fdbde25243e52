#include "app/ui/kbs/kbsectionmodel.h"

#include "app/ui/viewformat.h"

namespace kb {

QVariant KbListModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const Kb &kb = rows()[index.row()];
    switch (role) {
    case IdRole:
        return kb.id;
    case NameRole:
        return kb.name;
    case CreatedRole:
        return shortDate(kb.createdAt);
    default:
        return {};
    }
}

QHash<int, QByteArray> KbListModel::roleNames() const {
    return {{IdRole, "kbId"}, {NameRole, "name"}, {CreatedRole, "created"}};
}

KbsSectionModel::KbsSectionModel(QObject *parent) : QObject(parent), _kbs(new KbListModel(this)) {}

void KbsSectionModel::setBackend(KbBackend *backend) {
    if (backend == _backend)
        return;
    _backend = backend;
    emit backendChanged();
    if (_backend)
        reload(_selectedId);
}

void KbsSectionModel::setWide(bool wide) {
    if (wide == _wide)
        return;
    _wide = wide;
    emit wideChanged();
    _updateShown();
}

void KbsSectionModel::reload(const QString &selectId) {
    _selectedId = selectId;
    _state = State::loading;
    _error.clear();
    emit stateChanged();
    _updateShown();
    if (!_backend)
        return;
    auto show = [this](QList<Kb> kbs, const QString &failure) {
        if (failure.isNull()) {
            _kbs->replaceRows(std::move(kbs));
            _state = State::ready;
        } else {
            _state = State::failed;
            _error = failure;
        }
        emit stateChanged();
        _updateShown();
    };
    _load.apply(this, _backend->listKbs(), std::move(show));
}

void KbsSectionModel::_updateShown() {
    QString shown;
    if (_wide && _state == State::ready && _kbs->rowCount() > 0)
        shown = _kbs->find(_selectedId) ? _selectedId : _kbs->rows().first().id;
    const Kb *kb = _kbs->find(shown);
    const QString name = kb ? kb->name : QString();
    if (shown == _shownId && name == _shownName && _selectedId == _reportedSelectedId)
        return;
    _shownId = shown;
    _shownName = name;
    _reportedSelectedId = _selectedId;
    emit selectionChanged();
}

void KbsSectionModel::open(int row) {
    if (row < 0 || row >= _kbs->rowCount())
        return;
    const Kb &kb = _kbs->rows()[row];
    if (!_wide) {
        emit pageRequested(kb.id, kb.name);
        return;
    }
    _selectedId = kb.id;
    _updateShown();
}

void KbsSectionModel::createNamed(const QVariant &answer) {
    if (answer.isNull())
        return;
    const QString name = answer.toString().trimmed();
    if (name.isEmpty() || !_backend)
        return;
    _create(name);
}

QCoro::Task<> KbsSectionModel::_create(QString name) {
    QPointer self(this);
    std::optional<Kb> made;
    QString failure;
    try {
        QCoro::Task<Kb> creating = _backend->createKb(name);
        made = co_await std::move(creating);
    } catch (...) {
        failure = errorMessage(std::current_exception());
    }
    if (!self)
        co_return;
    if (made)
        reload(made->id);
    else
        emit message(failure);
}

} // namespace kb
