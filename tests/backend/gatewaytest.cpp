#include "gatewaytest.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QTimer>

namespace kb::test {

QByteArray developmentJwtSecret() {
    QFile file(QStringLiteral(KB_SOURCE_DIR "/backend/config/local.env"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith("KB_JWT_SECRET="))
            return line.mid(14).trimmed();
    }
    return {};
}

QByteArray signHs256(const kb::Json &claims, const QByteArray &secret) {
    const auto encode = [](const QByteArray &bytes) {
        return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    };
    const QByteArray input =
        encode("{\"alg\":\"HS256\",\"typ\":\"JWT\"}") + '.' + encode(kb::toJsonBytes(claims));
    return input + '.' + encode(QMessageAuthenticationCode::hash(input, secret, QCryptographicHash::Sha256));
}

kb::Json jwtClaims(const QByteArray &token) {
    return kb::parseJson(QByteArray::fromBase64(token.split('.').value(1), QByteArray::Base64UrlEncoding));
}

void createNotesTable(LocalBackend &backend) {
    backend.runSqlScript(QStringLiteral(
        "create table public.gw_notes ("
        "  id uuid primary key default gen_random_uuid(),"
        "  owner_id uuid not null default auth.uid(),"
        "  title text, rank int, body json,"
        "  created_at timestamptz not null default now());"
        "alter table public.gw_notes enable row level security;"
        "create policy gw_notes_owner on public.gw_notes for all to authenticated"
        "  using (owner_id = auth.uid()) with check (owner_id = auth.uid());"
        "grant select, insert, update, delete on public.gw_notes to authenticated;"
        "create function public.gw_capture() returns trigger language plpgsql security definer as $$"
        " declare entry bigint; begin"
        "  insert into kb_realtime.outbox (schema_name, table_name, op, old_row, new_row)"
        "  values (tg_table_schema, tg_table_name, tg_op,"
        "          case when tg_op <> 'INSERT' then to_json(old) end,"
        "          case when tg_op <> 'DELETE' then to_json(new) end) returning id into entry;"
        "  perform pg_notify('kb_realtime', entry::text); return null; end $$;"
        "create trigger gw_capture after insert or update or delete on public.gw_notes"
        "  for each row execute function public.gw_capture();"));
}

PhoenixClient::PhoenixClient(LocalBackend &backend, QObject *parent) : QObject(parent), _backend(backend) {
    connect(&_socket, &QWebSocket::textMessageReceived, this,
            [this](const QString &text) { _frames.append(kb::parseJson(text.toUtf8())); });
    _heartbeat.setInterval(1000);
    connect(&_heartbeat, &QTimer::timeout, this, [this] {
        if (isOpen())
            send("phoenix", "heartbeat", kb::Json::object());
    });
    _heartbeat.start();
}

void PhoenixClient::setHeartbeat(bool on) {
    if (on)
        _heartbeat.start();
    else
        _heartbeat.stop();
}

bool PhoenixClient::open(const QByteArray &apiKey) {
    QUrl url(_backend.url());
    url.setScheme("ws");
    url.setPath("/realtime/v1/websocket");
    url.setQuery("apikey=" + QString::fromUtf8(apiKey.isEmpty() ? _backend.key() : apiKey) + "&vsn=1.0.0");
    QEventLoop loop;
    connect(&_socket, &QWebSocket::connected, &loop, &QEventLoop::quit);
    connect(&_socket, &QWebSocket::disconnected, &loop, &QEventLoop::quit);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    _socket.open(url);
    loop.exec();
    return isOpen();
}

QString PhoenixClient::send(const QString &topic, const QString &event, const kb::Json &payload,
                            const QString &joinRef) {
    const QString ref = QString::number(++_ref);
    kb::Json frame;
    frame["topic"] = topic.toStdString();
    frame["event"] = event.toStdString();
    frame["payload"] = payload;
    frame["ref"] = ref.toStdString();
    frame["join_ref"] = joinRef.isEmpty() ? kb::Json(nullptr) : kb::Json(joinRef.toStdString());
    _socket.sendTextMessage(QString::fromUtf8(kb::toJsonBytes(frame)));
    return ref;
}

kb::Json PhoenixClient::join(const QString &topic, const kb::Json &bindings, const QByteArray &accessToken) {
    kb::Json payload;
    payload["config"] = {{"broadcast", {{"ack", false}, {"self", false}}},
                         {"presence", {{"key", ""}, {"enabled", false}}},
                         {"postgres_changes", bindings},
                         {"private", false}};
    if (!accessToken.isEmpty())
        payload["access_token"] = accessToken.toStdString();
    const QString ref = QString::number(_ref + 1);
    send(topic, "phx_join", payload, ref);
    return waitForReply(ref);
}

kb::Json PhoenixClient::waitFor(const std::function<bool(const kb::Json &)> &match, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (true) {
        for (qsizetype i = 0; i < _frames.size(); ++i) {
            if (match(_frames[i]))
                return _frames.takeAt(i);
        }
        const qint64 left = timeoutMs - timer.elapsed();
        if (left <= 0 || !isOpen())
            return {};
        QEventLoop loop;
        connect(&_socket, &QWebSocket::textMessageReceived, &loop, &QEventLoop::quit);
        connect(&_socket, &QWebSocket::disconnected, &loop, &QEventLoop::quit);
        QTimer::singleShot(int(left), &loop, &QEventLoop::quit);
        loop.exec();
    }
}

kb::Json PhoenixClient::waitForEvent(const QString &topic, const QString &event, int timeoutMs) {
    return waitFor(
        [&](const kb::Json &frame) {
            return frame.value("topic", "") == topic.toStdString() &&
                   frame.value("event", "") == event.toStdString();
        },
        timeoutMs);
}

kb::Json PhoenixClient::waitForReply(const QString &ref, int timeoutMs) {
    return waitFor(
        [&](const kb::Json &frame) {
            return frame.value("event", "") == "phx_reply" &&
                   frame.value("ref", kb::Json()) == ref.toStdString();
        },
        timeoutMs);
}

void PhoenixClient::drain(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace kb::test
