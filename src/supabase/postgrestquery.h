#pragma once

// Table queries against the backend's REST interface (/rest/v1/<table>): reads with filters and order,
// single and maybe-single results, insert, update and delete with optional returned columns.
//
//   co_await rest.from("kbs").select().order("created_at").execute();          // array, newest first
//   co_await rest.from("kbs").insert(row).select().single().execute();         // the new row as an object
//   co_await rest.from("research_requests").update(values).eq("id", id).execute();

#include "json/json.h"
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <stdexcept>

namespace kb::supabase {

// A refusal of the REST service. what() is the service's message; code, details and hint as sent.
class PostgrestError : public std::runtime_error {
public:
    PostgrestError(const QString &message, int status, QString code = {}, QString details = {},
                   QString hint = {});
    int status() const { return _status; } // 0 when no HTTP answer arrived
    const QString &code() const { return _code; }
    const QString &details() const { return _details; }
    const QString &hint() const { return _hint; }

private:
    int _status;
    QString _code;
    QString _details;
    QString _hint;
};

// A query whose network manager went before it was answered, or before it was sent: the frame it
// belonged to has closed its connections, and nothing sent through them can arrive any more.
class ConnectionClosedError : public PostgrestError {
public:
    ConnectionClosedError();
};

struct RestConnection {
    // The frame's network manager; queries outlive it (they hold this connection), and one sent after it
    // went fails with ConnectionClosedError.
    QPointer<QNetworkAccessManager> network;
    QUrl baseUrl; // the backend's base address; requests go to <base>/rest/v1/<table>
    // Adds apikey, bearer token and the client's global headers to every request.
    std::function<void(QNetworkRequest &)> authorize;
    std::chrono::milliseconds timeout{30000};
};

class PostgrestQuery {
public:
    PostgrestQuery(std::shared_ptr<const RestConnection> connection, QString table);

    // Reads (or, after a write, asks back) these columns; "*" for all.
    PostgrestQuery &select(const QString &columns = QStringLiteral("*"));
    PostgrestQuery &insert(Json row);
    PostgrestQuery &update(Json values);
    PostgrestQuery &remove();

    PostgrestQuery &eq(const QString &column, const QString &value);
    PostgrestQuery &eq(const QString &column, const Json &value);
    // Membership; strings are always quoted so that commas, dots and brackets inside values are safe.
    PostgrestQuery &in(const QString &column, const Json &values);
    PostgrestQuery &isNull(const QString &column);
    // Less than; the value is compared in the column's type (a timestamp text for a timestamp column).
    PostgrestQuery &lt(const QString &column, const QString &value);
    // Ordering; rows without a value in the column come last unless nullsFirst.
    PostgrestQuery &order(const QString &column, bool ascending = false, bool nullsFirst = false);

    // Exactly one row, as an object; none or several is an error of the service.
    PostgrestQuery &single();
    // One row as an object, or null when there is none; several is an error.
    PostgrestQuery &maybeSingle();

    // Runs the query. Reads yield an array (or an object / null for single / maybe-single); writes
    // yield null unless select() asked for the rows back. Throws PostgrestError.
    QCoro::Task<Json> execute() const;
    // Runs a read of a list of rows and yields the answer's JSON text as it came, for readers that go
    // from text straight to their own values. Throws PostgrestError; a single or write query is a
    // logic_error.
    QCoro::Task<QByteArray> executeText() const;

    // The request as it goes on the wire (for logs and tests).
    QString method() const;
    QUrl url() const;

private:
    enum class Kind { read, insert, update, remove };
    enum class Cardinality { many, single, maybeSingle };
    struct Answer {
        int status = 0;
        QByteArray body;
    };
    // Sends the request; a refusal throws, any success yields its status and body.
    QCoro::Task<Answer> _send() const;

    std::shared_ptr<const RestConnection> _connection;
    QString _table;
    Kind _kind = Kind::read;
    std::optional<QString> _columns;
    Json _body;
    QList<std::pair<QString, QString>> _params; // in order, values not yet encoded
    Cardinality _cardinality = Cardinality::many;
};

// Entry point: one per backend client; from() starts a query on a table.
class PostgrestClient {
public:
    explicit PostgrestClient(RestConnection connection);
    PostgrestQuery from(const QString &table) const;

private:
    std::shared_ptr<const RestConnection> _connection;
};

// A value inside in.(…): quoted, with backslash and double quote escaped.
QString quotePostgrestValue(const QString &value);

} // namespace kb::supabase
