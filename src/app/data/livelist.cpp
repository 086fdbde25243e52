#include "app/data/livelist.h"

#include "json/jsondocument.h"

namespace kb {

std::vector<LiveRowKey> readLiveRowKeys(const QByteArray &answer, const std::string &primaryKey,
                                        const std::string &orderColumn) {
    const JsonDocument document(answer);
    simdjson::dom::array rows;
    if (document.root().get(rows))
        throw RowParseError(QStringLiteral("rows"), QStringLiteral("the service did not answer with a list"));
    std::vector<LiveRowKey> keys;
    keys.reserve(rows.size());
    for (simdjson::dom::element row : rows) {
        simdjson::dom::element key;
        if (!row.is_object() || row[primaryKey].get(key) || key.is_null())
            throw RowParseError(toQString(primaryKey), QStringLiteral("missing"));
        std::string_view text;
        QString keyText =
            key.get(text) ? jsonText(toJson(key)) : QString::fromUtf8(text.data(), qsizetype(text.size()));
        supabase::LiveOrderKey order;
        simdjson::dom::element orderValue;
        if (!row[orderColumn].get(orderValue) && !orderValue.get(text))
            order = supabase::liveOrderKey(text);
        keys.push_back(LiveRowKey{std::move(keyText), order});
    }
    return keys;
}

LiveList::LiveList(supabase::PostgrestClient rest, supabase::RealtimeClient *realtime,
                   supabase::LiveQuerySpec spec, std::unique_ptr<LiveListRows> rows)
    : _rows(std::move(rows)),
      _query(std::make_unique<supabase::LiveQuery>(std::move(rest), realtime, std::move(spec), _rows.get())) {
    connect(_query.get(), &supabase::LiveQuery::loaded, this, [this] { _deliver(false); });
    connect(_query.get(), &supabase::LiveQuery::changed, this, [this] { _deliver(true); });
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

void LiveList::_deliver(bool withChange) {
    if (_stopped)
        return;
    emit value(_rows->value(withChange));
}

} // namespace kb
