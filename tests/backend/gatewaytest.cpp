#include "gatewaytest.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QMessageAuthenticationCode>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <unistd.h>

namespace kb::test {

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

RawExchange rawExchange(const LocalBackend &backend, const QByteArray &bytes, int timeoutMs) {
    RawExchange exchange;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(backend.url().port()));
    if (!socket.waitForConnected(timeoutMs))
        return exchange;
    socket.write(bytes);
    QElapsedTimer timer;
    timer.start();
    while (true) {
        const qint64 left = timeoutMs - timer.elapsed();
        if (left <= 0) {
            exchange.timedOut = true;
            break;
        }
        if (socket.waitForReadyRead(int(left))) {
            exchange.received += socket.readAll();
            continue;
        }
        if (socket.state() != QAbstractSocket::ConnectedState) {
            exchange.received += socket.readAll();
            exchange.closedByPeer = true;
            break;
        }
    }
    return exchange;
}

int RawExchange::status() const {
    if (!received.startsWith("HTTP/1.1 "))
        return 0;
    return received.mid(9, 3).toInt();
}

static qint64 statusField(qint64 pid, const QByteArray &field) {
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (pid <= 0 || !file.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

QString gatewayProgram() {
    const QString other = qEnvironmentVariable("KB_TEST_GATEWAY_BIN");
    return other.isEmpty() ? QStringLiteral(KB_GATEWAY_PROGRAM) : other;
}

qint64 residentKiB(qint64 pid) {
    return statusField(pid, "VmRSS");
}

qint64 peakResidentKiB(qint64 pid) {
    return statusField(pid, "VmHWM");
}

qint64 processorMs(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = file.readAll();
    // Fields after the command name, which may hold spaces: state is the first, utime the 12th.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return (fields.value(11).toLongLong() + fields.value(12).toLongLong()) * 1000 / sysconf(_SC_CLK_TCK);
}

bool waitUntilIdle(qint64 pid, int timeoutMs) {
    QElapsedTimer waited;
    waited.start();
    qint64 before = processorMs(pid);
    while (waited.elapsed() < timeoutMs) {
        QTest::qWait(500);
        const qint64 now = processorMs(pid);
        if (now < 0)
            return false;
        if (now - before < 30) // timers and heartbeats only
            return true;
        before = now;
    }
    return false;
}

PhoenixClient::PhoenixClient(LocalBackend &backend, Version version, QObject *parent)
    : QObject(parent), _backend(backend), _version(version) {
    connect(&_socket, &QWebSocket::textMessageReceived, this, [this](const QString &text) {
        _raw.append(text.toUtf8());
        kb::Json frame = kb::parseJson(text.toUtf8());
        if (frame.is_array() && frame.size() == 5) {
            kb::Json object{
                {"topic", frame[2]}, {"event", frame[3]}, {"payload", frame[4]}, {"ref", frame[1]}};
            object["join_ref"] = frame[0];
            frame = object;
        }
        _frames.append(frame);
    });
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
    url.setQuery("apikey=" + QString::fromUtf8(apiKey.isEmpty() ? _backend.key() : apiKey) +
                 (_version == Version::v2 ? "&vsn=2.0.0" : "&vsn=1.0.0"));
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
    const kb::Json join = joinRef.isEmpty() ? kb::Json(nullptr) : kb::Json(joinRef.toStdString());
    kb::Json frame;
    if (_version == Version::v2) {
        frame = kb::Json::array({join, ref.toStdString(), topic.toStdString(), event.toStdString(), payload});
    } else {
        frame["topic"] = topic.toStdString();
        frame["event"] = event.toStdString();
        frame["payload"] = payload;
        frame["ref"] = ref.toStdString();
        frame["join_ref"] = join;
    }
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
