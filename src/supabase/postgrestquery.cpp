#include "supabase/postgrestquery.h"

#include "supabase/replywait.h"

#include <QBuffer>
#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace kb::supabase {

namespace {

constexpr auto objectMediaType = "application/vnd.pgrst.object+json";

QString stringOrEmpty(const Json &object, const char *key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return {};
    return jsonText(*it);
}

// Characters kept readable in the query; everything else outside the unreserved set is
// percent-encoded, so "+" never turns into a space and "&" or "#" cannot cut the query.
QByteArray encodeQueryPart(const QString &text) {
    return QUrl::toPercentEncoding(text, "(),*:");
}

PostgrestError errorFromReply(int status, const QByteArray &body, const QString &networkError) {
    if (status == 0)
        return PostgrestError(networkError, 0);
    try {
        const Json error = parseJson(body);
        if (error.is_object() && error.contains("message")) {
            return PostgrestError(stringOrEmpty(error, "message"), status, stringOrEmpty(error, "code"),
                                  stringOrEmpty(error, "details"), stringOrEmpty(error, "hint"));
        }
    } catch (const JsonParseError &) {
    }
    const QString text = QString::fromUtf8(body).trimmed();
    return PostgrestError(text.isEmpty() ? networkError : text, status);
}

} // namespace

PostgrestError::PostgrestError(const QString &message, int status, QString code, QString details,
                               QString hint)
    : std::runtime_error(message.toStdString()), _status(status), _code(std::move(code)),
      _details(std::move(details)), _hint(std::move(hint)) {}

ConnectionClosedError::ConnectionClosedError()
    : PostgrestError(QStringLiteral("The connection to the backend was closed."), 0) {}

QString quotePostgrestValue(const QString &value) {
    QString escaped = value;
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    escaped.replace(QLatin1Char('"'), QLatin1String("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

PostgrestQuery::PostgrestQuery(std::shared_ptr<const RestConnection> connection, QString table)
    : _connection(std::move(connection)), _table(std::move(table)) {}

PostgrestQuery &PostgrestQuery::select(const QString &columns) {
    _columns = columns;
    return *this;
}

PostgrestQuery &PostgrestQuery::insert(Json row) {
    _kind = Kind::insert;
    _body = std::move(row);
    return *this;
}

PostgrestQuery &PostgrestQuery::update(Json values) {
    _kind = Kind::update;
    _body = std::move(values);
    return *this;
}

PostgrestQuery &PostgrestQuery::remove() {
    _kind = Kind::remove;
    return *this;
}

PostgrestQuery &PostgrestQuery::eq(const QString &column, const QString &value) {
    _params.append({column, QStringLiteral("eq.") + value});
    return *this;
}

PostgrestQuery &PostgrestQuery::eq(const QString &column, const Json &value) {
    return eq(column, jsonText(value));
}

PostgrestQuery &PostgrestQuery::in(const QString &column, const Json &values) {
    QStringList items;
    for (const Json &value : values)
        items.append(value.is_string() ? quotePostgrestValue(toQString(value.get<std::string>()))
                                       : jsonText(value));
    _params.append({column, QStringLiteral("in.(") + items.join(QLatin1Char(',')) + QLatin1Char(')')});
    return *this;
}

PostgrestQuery &PostgrestQuery::lt(const QString &column, const QString &value) {
    _params.append({column, QStringLiteral("lt.") + value});
    return *this;
}

PostgrestQuery &PostgrestQuery::isNull(const QString &column) {
    _params.append({column, QStringLiteral("is.null")});
    return *this;
}

PostgrestQuery &PostgrestQuery::order(const QString &column, bool ascending, bool nullsFirst) {
    _params.append({QStringLiteral("order"),
                    column + (ascending ? QLatin1String(".asc") : QLatin1String(".desc")) +
                        (nullsFirst ? QLatin1String(".nullsfirst") : QLatin1String(".nullslast"))});
    return *this;
}

PostgrestQuery &PostgrestQuery::single() {
    _cardinality = Cardinality::single;
    return *this;
}

PostgrestQuery &PostgrestQuery::maybeSingle() {
    _cardinality = Cardinality::maybeSingle;
    return *this;
}

QString PostgrestQuery::method() const {
    switch (_kind) {
    case Kind::read:
        return QStringLiteral("GET");
    case Kind::insert:
        return QStringLiteral("POST");
    case Kind::update:
        return QStringLiteral("PATCH");
    case Kind::remove:
        return QStringLiteral("DELETE");
    }
    return {};
}

QUrl PostgrestQuery::url() const {
    QUrl url = _connection->baseUrl;
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + QStringLiteral("/rest/v1/") + _table);

    QByteArray query;
    const auto add = [&query](const QString &name, const QString &value) {
        if (!query.isEmpty())
            query += '&';
        query += encodeQueryPart(name) + '=' + encodeQueryPart(value);
    };
    // A read without select() reads every column; a write asks nothing back unless told.
    if (_columns)
        add(QStringLiteral("select"), *_columns);
    else if (_kind == Kind::read)
        add(QStringLiteral("select"), QStringLiteral("*"));
    for (const auto &[name, value] : _params)
        add(name, value);
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return url;
}

QCoro::Task<PostgrestQuery::Answer> PostgrestQuery::_send() const {
    // Copies: the builder may be a temporary of the caller's expression.
    const std::shared_ptr<const RestConnection> connection = _connection;
    const Kind kind = _kind;
    const Cardinality cardinality = _cardinality;
    const bool returning = kind == Kind::read || _columns.has_value();

    QNetworkRequest request(url());
    if (connection->authorize)
        connection->authorize(request);
    request.setTransferTimeout(int(connection->timeout.count()));
    // A single row is asked of the server, which then refuses (and rolls back a write) unless exactly
    // one row matched; maybe-single is decided here, because "none" is no error for it.
    request.setRawHeader("Accept", cardinality == Cardinality::single && returning ? objectMediaType
                                                                                   : "application/json");
    if (kind != Kind::read) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        request.setRawHeader("Prefer", returning ? "return=representation" : "return=minimal");
    }
    const QByteArray body = kind == Kind::insert || kind == Kind::update ? toJsonBytes(_body) : QByteArray();

    if (!connection->network)
        throw ConnectionClosedError();
    std::unique_ptr<QNetworkReply> reply(
        connection->network->sendCustomRequest(request, method().toLatin1(), body));
    QCoro::Task<bool> waiting = replyFinished(reply.get());
    if (const bool finished = co_await std::move(waiting); !finished) {
        (void)reply.release(); // its network manager deleted it
        throw ConnectionClosedError();
    }

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QByteArray answer = reply->readAll();
    if (status < 200 || status >= 300)
        throw errorFromReply(status, answer, reply->errorString());
    co_return Answer{status, std::move(answer)};
}

QCoro::Task<QByteArray> PostgrestQuery::executeText() const {
    if (_kind != Kind::read || _cardinality != Cardinality::many)
        throw std::logic_error("executeText reads a list of rows");
    Answer answer = co_await _send();
    if (answer.body.trimmed().isEmpty())
        co_return QByteArrayLiteral("[]");
    co_return std::move(answer.body);
}

QCoro::Task<Json> PostgrestQuery::execute() const {
    const Cardinality cardinality = _cardinality;
    const bool returning = _kind == Kind::read || _columns.has_value();
    Answer sent = co_await _send();
    const int status = sent.status;
    const QByteArray &answer = sent.body;
    if (!returning || answer.trimmed().isEmpty())
        co_return Json();

    Json result;
    try {
        result = parseJson(answer);
    } catch (const JsonParseError &error) {
        throw PostgrestError(QStringLiteral("Malformed answer from the REST service: ") +
                                 QString::fromUtf8(error.what()),
                             status);
    }
    if (cardinality == Cardinality::maybeSingle && result.is_array()) {
        if (result.empty())
            co_return Json();
        if (result.size() > 1) {
            throw PostgrestError(QStringLiteral("Cannot coerce the result to a single JSON object"), 406,
                                 QStringLiteral("PGRST116"),
                                 QStringLiteral("The result contains %1 rows").arg(result.size()));
        }
        co_return result[0];
    }
    co_return result;
}

PostgrestClient::PostgrestClient(RestConnection connection)
    : _connection(std::make_shared<const RestConnection>(std::move(connection))) {}

PostgrestQuery PostgrestClient::from(const QString &table) const {
    return PostgrestQuery(_connection, table);
}

} // namespace kb::supabase
