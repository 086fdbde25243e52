#include "app/data/livelist.h"

#include "supabase/livequery.h"

namespace kb {

LiveList::LiveList(std::unique_ptr<supabase::LiveQuery> query,
                   std::function<QVariant(const Json &)> toRecords)
    : _query(std::move(query)), _toRecords(std::move(toRecords)) {
    connect(_query.get(), &supabase::LiveQuery::value, this, &LiveList::_onRows);
    connect(_query.get(), &supabase::LiveQuery::error, this, [this](const QString &message) {
        if (_stopped)
            return;
        _stopped = true;
        emit error(message);
    });
    connect(_query.get(), &supabase::LiveQuery::ended, this, [this] {
        if (_stopped)
            return;
        _stopped = true;
        emit finished();
    });
}

LiveList::~LiveList() = default;

void LiveList::start() {
    if (_started)
        return;
    _started = true;
    _query->start();
}

void LiveList::stop() {
    if (_stopped)
        return;
    _stopped = true;
    _query->stop();
}

void LiveList::_onRows(const Json &rows) {
    if (_stopped)
        return;
    QVariant records;
    try {
        records = _toRecords(rows);
    } catch (const std::exception &failure) {
        stop();
        emit error(QString::fromUtf8(failure.what()));
        return;
    }
    emit value(records);
}

} // namespace kb
