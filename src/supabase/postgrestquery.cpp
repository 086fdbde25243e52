#include "supabase/postgrestquery.h"

#include <QBuffer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <qcoro/qcoronetworkreply.h>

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

QCoro::Task<Json> PostgrestQuery::execute() const {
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

    std::unique_ptr<QNetworkReply> reply(
        connection->network->sendCustomRequest(request, method().toLatin1(), body));
    co_await qCoro(reply.get()).waitForFinished();

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray answer = reply->readAll();
    if (status < 200 || status >= 300)
        throw errorFromReply(status, answer, reply->errorString());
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
