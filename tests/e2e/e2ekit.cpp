#include "e2ekit.h"

#include "app/core/keychainsecretstore.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <QUrl>
#include <functional>
#include <kb/buildconfig.h>
#include <qcoro/qcorotask.h>
#include <utility>

namespace kb::test {

// Listens on the program's backend address and pipes every connection to the gateway's, keeping a copy of
// both directions. It runs on a thread of its own: the test's thread blocks in waits (the driver's
// requests, SQL) during which the program must still reach the backend.
class RecordingProxy : public QThread {
public:
    RecordingProxy(quint16 port, quint16 upstreamPort) : _port(port), _upstreamPort(upstreamPort) {
        start();
        _started.acquire();
    }
    ~RecordingProxy() override {
        quit();
        wait();
    }

    bool isListening() const { return _listening; }

    QList<ProgramBackend::Connection> traffic() const {
        QMutexLocker lock(&_mutex);
        return _connections;
    }

    void holdAnswers(const QByteArray &requestStart, qint64 passBytes) {
        QMutexLocker lock(&_mutex);
        _holdStart = requestStart;
        _holdPass = passBytes;
    }

    void releaseHeld() {
        {
            QMutexLocker lock(&_mutex);
            _holdStart.clear();
        }
        QMetaObject::invokeMethod(_server, [this] {
            for (const auto &release : std::as_const(_releases))
                release();
            _releases.clear();
        });
    }

protected:
    void run() override {
        QTcpServer server;
        _server = &server;
        _listening = server.listen(QHostAddress::LocalHost, _port);
        connect(&server, &QTcpServer::newConnection, &server, [this, &server] {
            while (QTcpSocket *client = server.nextPendingConnection())
                _pipe(client);
        });
        _started.release();
        if (_listening)
            exec();
    }

private:
    void _pipe(QTcpSocket *client) {
        qsizetype index;
        {
            QMutexLocker lock(&_mutex);
            index = _connections.size();
            _connections.append(ProgramBackend::Connection{});
        }
        auto *upstream = new QTcpSocket(client);
        auto pending = std::make_shared<QByteArray>();
        // An answer being held: how much of it may still pass, and what waits.
        struct Hold {
            bool on = false;
            bool upstreamGone = false; // the gateway closed meanwhile: so does the program's side, later
            qint64 pass = 0;
            QByteArray waiting;
        };
        auto hold = std::make_shared<Hold>();
        connect(client, &QTcpSocket::readyRead, client, [this, client, upstream, pending, hold, index] {
            const QByteArray data = client->readAll();
            _record(index, data, true);
            {
                QMutexLocker lock(&_mutex);
                if (!_holdStart.isEmpty() && data.startsWith(_holdStart) && !hold->on) {
                    hold->on = true;
                    hold->pass = _holdPass;
                    QPointer<QTcpSocket> to(client);
                    _releases.append([to, hold] {
                        hold->on = false;
                        if (!to)
                            return;
                        to->write(std::exchange(hold->waiting, {}));
                        if (hold->upstreamGone)
                            to->disconnectFromHost();
                    });
                }
            }
            if (upstream->state() == QAbstractSocket::ConnectedState)
                upstream->write(data);
            else
                pending->append(data);
        });
        connect(upstream, &QTcpSocket::connected, upstream, [upstream, pending] {
            upstream->write(*pending);
            pending->clear();
        });
        connect(upstream, &QTcpSocket::readyRead, upstream, [this, client, upstream, hold, index] {
            const QByteArray data = upstream->readAll();
            _record(index, data, false);
            if (!hold->on) {
                client->write(data);
                return;
            }
            const qint64 passing = std::min<qint64>(hold->pass, data.size());
            hold->pass -= passing;
            client->write(data.left(passing));
            hold->waiting.append(data.mid(passing));
        });
        // Either side gone: the other goes too, once what it was sent has left. A gateway that is down
        // closes the program's connection at once, as a refused connection would end it.
        connect(upstream, &QTcpSocket::disconnected, client, [client, hold] {
            hold->upstreamGone = true;
            if (!hold->on)
                client->disconnectFromHost();
        });
        connect(upstream, &QTcpSocket::errorOccurred, client, [client](QAbstractSocket::SocketError error) {
            if (error != QAbstractSocket::RemoteHostClosedError)
                client->disconnectFromHost();
        });
        connect(client, &QTcpSocket::disconnected, client, [client, upstream] {
            upstream->disconnectFromHost();
            client->deleteLater();
        });
        upstream->connectToHost(QHostAddress::LocalHost, _upstreamPort);
    }

    void _record(qsizetype index, const QByteArray &data, bool sent) {
        QMutexLocker lock(&_mutex);
        (sent ? _connections[index].sent : _connections[index].received).append(data);
    }

    const quint16 _port;
    const quint16 _upstreamPort;
    QTcpServer *_server = nullptr;
    QList<std::function<void()>> _releases; // of the held answers, run on the proxy's thread
    QByteArray _holdStart;
    qint64 _holdPass = 0;
    QSemaphore _started;
    bool _listening = false;
    mutable QMutex _mutex;
    QList<ProgramBackend::Connection> _connections;
};

ProgramBackend::ProgramBackend(Options options) {
    const QUrl programUrl(QString::fromLatin1(kb::build::backendUrl));
    LocalBackend::Options backendOptions;
    backendOptions.researchWorker = options.researchWorker;
    backendOptions.environment = options.environment;
    if (!options.downloadsDir.isEmpty())
        backendOptions.environment.insert("KB_DOWNLOADS_DIR", options.downloadsDir);
    if (options.recordTraffic) {
        // The gateway on a port of its own; its pages name the address the program knows.
        backendOptions.environment.insert("KB_GATEWAY_PORT", "0");
        backendOptions.environment.insert("KB_GATEWAY_SITE_URL", QString::fromLatin1(kb::build::siteUrl));
    } else {
        backendOptions.environment.insert("KB_GATEWAY_PORT", QString::number(programUrl.port()));
    }
    _backend = std::make_unique<LocalBackend>(backendOptions);
    if (!_backend->isReady()) {
        _error = _backend->errorString();
        return;
    }
    if (options.recordTraffic) {
        _proxy =
            std::make_unique<RecordingProxy>(quint16(programUrl.port()), quint16(_backend->url().port()));
        if (!_proxy->isListening())
            _error = QStringLiteral("cannot listen on %1 for the program").arg(programUrl.toString());
    }
}

ProgramBackend::~ProgramBackend() {
    _proxy.reset();
    _backend.reset();
}

bool ProgramBackend::isReady() const {
    return _backend && _backend->isReady() && (!_proxy || _proxy->isListening());
}

QList<ProgramBackend::Connection> ProgramBackend::traffic() const {
    return _proxy ? _proxy->traffic() : QList<Connection>{};
}

void ProgramBackend::holdAnswers(const QByteArray &requestStart, qint64 passBytes) {
    if (_proxy)
        _proxy->holdAnswers(requestStart, passBytes);
}

void ProgramBackend::releaseHeld() {
    if (_proxy)
        _proxy->releaseHeld();
}

namespace {

const QString sessionKey = QStringLiteral("kb_supabase_session");

} // namespace

std::optional<QString> storedSession() {
    kb::KeychainSecretStore store(QStringLiteral("Tomevane"));
    return QCoro::waitFor(store.read(sessionKey));
}

void forgetStoredSession() {
    kb::KeychainSecretStore store(QStringLiteral("Tomevane"));
    QCoro::waitFor(store.remove(sessionKey));
}

bool writeAgentDefinition(const QString &projectFolder, const QString &name) {
    if (!QDir(projectFolder).mkpath(QStringLiteral(".claude/agents")))
        return false;
    QFile definition(QDir(projectFolder).filePath(QStringLiteral(".claude/agents/%1.md").arg(name)));
    if (!definition.open(QIODevice::WriteOnly))
        return false;
    definition.write("---\nname: " + name.toUtf8() +
                     "\ndescription: Researches for the end-to-end tests\n---\nYou research.\n");
    return true;
}

SecondClient::SecondClient(const LocalBackend &backend) {
    // The client and, where the machine's Node.js is too old, a newer one: installed once per build.
    QProcess prepare;
    prepare.start(QStringLiteral("bash"), {QStringLiteral(KB_E2E_SECOND_CLIENT_DIR "/prepare.sh"),
                                           QStringLiteral(KB_E2E_NODE_FOLDER)});
    if (!prepare.waitForFinished(300000) || prepare.exitStatus() != QProcess::NormalExit ||
        prepare.exitCode() != 0) {
        _error = QStringLiteral("preparing the second client failed: ") +
                 QString::fromUtf8(prepare.readAllStandardError());
        return;
    }
    const QList<QByteArray> lines = prepare.readAllStandardOutput().trimmed().split('\n');
    const QString nodeFolder = QString::fromUtf8(lines.last());

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("PATH", nodeFolder + u':' + environment.value("PATH"));
    environment.insert("KB_BACKEND_URL", backend.url().toString());
    environment.insert("KB_BACKEND_KEY", QString::fromLatin1(backend.key()));
    _node.setProcessEnvironment(environment);
    _node.setWorkingDirectory(QStringLiteral(KB_E2E_NODE_FOLDER "/client"));
    _node.start(QDir(nodeFolder).filePath(QStringLiteral("node")), {QStringLiteral("second-client.mjs")});
    _ready = _node.waitForStarted(30000);
    if (!_ready)
        _error = QStringLiteral("node did not start: ") + _node.errorString();
}

SecondClient::~SecondClient() {
    if (_node.state() == QProcess::NotRunning)
        return;
    _node.closeWriteChannel();
    if (!_node.waitForFinished(10000)) {
        _node.kill();
        _node.waitForFinished(10000);
    }
}

QJsonObject SecondClient::call(const QJsonObject &request, int timeoutMs) {
    if (!_ready || _node.state() != QProcess::Running)
        return {{"ok", false}, {"error", "the second client is not running: " + standardError()}};
    _node.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    QDeadlineTimer deadline(timeoutMs);
    while (!_node.canReadLine()) {
        if (deadline.hasExpired() || _node.state() != QProcess::Running)
            return {{"ok", false}, {"error", "no answer from the second client: " + standardError()}};
        _node.waitForReadyRead(int(qMax<qint64>(1, qMin<qint64>(100, deadline.remainingTime()))));
    }
    return QJsonDocument::fromJson(_node.readLine()).object();
}

QString SecondClient::standardError() {
    _errors += _node.readAllStandardError();
    return QString::fromUtf8(_errors);
}

QList<Secret> secretsInTraffic(const QList<ProgramBackend::Connection> &traffic) {
    struct Pattern {
        QString name;
        QRegularExpression expression;
        bool sent; // looked for in what the program sent, else in what it received
    };
    const QList<Pattern> patterns = {
        {QStringLiteral("the access token"), QRegularExpression(R"re("access_token"\s*:\s*"([^"]+)")re"),
         false},
        {QStringLiteral("the access token"),
         QRegularExpression(R"re(\r\n[Aa]uthorization:\s*[Bb]earer\s+([^\s]+))re"), true},
        {QStringLiteral("the refresh token"), QRegularExpression(R"re("refresh_token"\s*:\s*"([^"]+)")re"),
         false},
        {QStringLiteral("the refresh token"), QRegularExpression(R"re("refresh_token"\s*:\s*"([^"]+)")re"),
         true},
        {QStringLiteral("the sign-in code"), QRegularExpression(R"re("auth_code"\s*:\s*"([^"]+)")re"), true},
        {QStringLiteral("the PKCE verifier"), QRegularExpression(R"re("code_verifier"\s*:\s*"([^"]+)")re"),
         true},
    };
    QList<Secret> secrets;
    QSet<QByteArray> seen;
    for (const ProgramBackend::Connection &connection : traffic) {
        for (const Pattern &pattern : patterns) {
            const QString text = QString::fromLatin1(pattern.sent ? connection.sent : connection.received);
            for (const QRegularExpressionMatch &match : pattern.expression.globalMatch(text)) {
                const QByteArray value = match.captured(1).toLatin1();
                if (!seen.contains(value)) {
                    seen.insert(value);
                    secrets.append({pattern.name, value});
                }
            }
        }
    }
    return secrets;
}

namespace {

// What gives a secret away: the whole of it in the forms a file or a log takes; for a signed token also
// its payload and its signature alone (its header is the same for every token of the backend).
QList<QByteArray> revealingForms(const QByteArray &value) {
    QList<QByteArray> forms{value};
    const QByteArray encoded = QUrl::toPercentEncoding(QString::fromLatin1(value));
    if (encoded != value)
        forms << encoded;
    const QList<QByteArray> parts = value.split('.');
    if (parts.size() == 3) {
        forms << parts[1] << parts[2];
    }
    QList<QByteArray> longEnough;
    for (const QByteArray &form : forms) {
        if (form.size() >= 12)
            longEnough << form;
    }
    return longEnough;
}

void scanText(const QList<Secret> &secrets, const QByteArray &text, const QString &where,
              QList<SecretFinding> *findings) {
    for (const Secret &secret : secrets) {
        for (const QByteArray &form : revealingForms(secret.value)) {
            if (text.contains(form)) {
                findings->append({secret.name, where});
                break;
            }
        }
    }
}

} // namespace

QList<SecretFinding> findSecrets(const QList<Secret> &secrets, const QStringList &paths,
                                 const QList<QPair<QString, QByteArray>> &texts) {
    QList<SecretFinding> findings;
    for (const QString &path : paths) {
        QStringList files;
        if (QFileInfo(path).isDir()) {
            QDirIterator it(path, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString name = it.next();
                if (it.fileInfo().isFile()) // not the inspector's socket
                    files << name;
            }
        } else {
            files << path;
        }
        for (const QString &name : files) {
            QFile file(name);
            if (file.open(QIODevice::ReadOnly))
                scanText(secrets, file.readAll(), name, &findings);
        }
    }
    for (const auto &[where, text] : texts)
        scanText(secrets, text, where, &findings);
    return findings;
}

QString describe(const QList<SecretFinding> &findings) {
    QStringList lines;
    for (const SecretFinding &finding : findings)
        lines << finding.secret + QStringLiteral(" in ") + finding.where;
    return lines.join(u'\n');
}

} // namespace kb::test
