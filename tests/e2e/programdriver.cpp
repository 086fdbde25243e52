#include "programdriver.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace kb::test {

namespace {

constexpr int requestTimeoutMs = 10000;

} // namespace

ProgramDriver::ProgramDriver() : ProgramDriver(Options{}) {}

ProgramDriver::ProgramDriver(Options options)
    : _options(std::move(options)), _folder(_options.folder.isEmpty() ? _ownFolder.path() : _options.folder) {
}

ProgramDriver::~ProgramDriver() {
    if (isRunning() && stop() < 0) {
        _process->kill();
        _process->waitForFinished(defaultWaitMs);
    }
}

bool ProgramDriver::start() {
    if (_options.folder.isEmpty() && !_ownFolder.isValid()) {
        _error = QStringLiteral("cannot make a temporary folder");
        return false;
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Preferences, the log, caches and temporary files of this run only.
    for (const char *folder : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TMPDIR"}) {
        const QString path = _folder.filePath(QString::fromLatin1(folder).toLower());
        QDir().mkpath(path);
        environment.insert(folder, path);
    }
    QFile::remove(_folder.filePath("inspector"));
    environment.insert("KB_INSPECTOR_SOCKET", _folder.filePath("inspector"));
    environment.insert("KB_URL_OPENER_PROGRAM", QStringLiteral(KB_TEST_BROWSER));
    environment.insert("KB_TEST_BROWSER_LOG", _folder.filePath("browser.log"));
    environment.insert("KB_TEST_BROWSER_EMAIL", _options.browserEmail);
    for (auto it = _options.environment.begin(); it != _options.environment.end(); ++it)
        environment.insert(it.key(), it.value());

    _process = std::make_unique<QProcess>();
    _process->setProcessEnvironment(environment);
    _process->setStandardOutputFile(_folder.filePath("stdout.log"), QIODevice::Append);
    _process->setProgram(QStringLiteral(KB_PROGRAM_DIR "/tomevane"));
    _process->setArguments(_options.arguments);
    _process->start();
    if (!_process->waitForStarted(defaultWaitMs)) {
        _error = QStringLiteral("the program did not start: ") + _process->errorString();
        return false;
    }
    if (!_connect()) {
        _error = QStringLiteral("no inspector to talk to; ") + diagnostics();
        return false;
    }
    return true;
}

bool ProgramDriver::_connect() {
    const QString path = _folder.filePath("inspector");
    QDeadlineTimer deadline(defaultWaitMs);
    while (!deadline.hasExpired() && isRunning()) {
        if (QFile::exists(path)) {
            _socket = std::make_unique<QLocalSocket>();
            _socket->connectToServer(path);
            if (_socket->waitForConnected(requestTimeoutMs))
                return true;
        }
        QTest::qWait(50);
    }
    return false;
}

QJsonObject ProgramDriver::request(QJsonObject request) {
    if (!_socket || _socket->state() != QLocalSocket::ConnectedState)
        return {{"ok", false}, {"error", "not connected to the program"}};
    const int id = _nextId++;
    request.insert("id", id);
    _socket->write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    _socket->flush();
    QDeadlineTimer deadline(requestTimeoutMs);
    while (!deadline.hasExpired()) {
        while (_socket->canReadLine()) {
            const QJsonObject answer = QJsonDocument::fromJson(_socket->readLine()).object();
            if (answer.value("id").toInt() == id)
                return answer;
        }
        if (!_socket->waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime()))))
            break;
    }
    return {{"ok", false}, {"error", "the program did not answer"}};
}

QString Target::toString() const {
    QString text = name;
    if (!within.isEmpty())
        text += QStringLiteral(" in ") + within;
    if (index != 0)
        text += QStringLiteral(" #%1").arg(index);
    return text;
}

QJsonObject ProgramDriver::_request(const QString &op, const Target &target) {
    QJsonObject request{{"op", op}, {"name", target.name}};
    if (!target.within.isEmpty())
        request.insert("within", target.within);
    if (target.index != 0)
        request.insert("index", target.index);
    return request;
}

std::optional<QJsonObject> ProgramDriver::find(const Target &target) {
    const QJsonObject answer = request(_request(QStringLiteral("find"), target));
    if (!answer.value("found").toBool())
        return std::nullopt;
    return answer.value("item").toObject();
}

int ProgramDriver::count(const Target &target) {
    return request(_request(QStringLiteral("find"), target)).value("count").toInt();
}

bool ProgramDriver::isVisible(const Target &target) {
    const std::optional<QJsonObject> item = find(target);
    return item && item->value("visible").toBool();
}

bool ProgramDriver::waitForVisible(const Target &target, int timeoutMs) {
    return QTest::qWaitFor([&] { return isVisible(target) || !isRunning(); }, timeoutMs) && isRunning();
}

bool ProgramDriver::waitForGone(const Target &target, int timeoutMs) {
    return QTest::qWaitFor([&] { return !isVisible(target) || !isRunning(); }, timeoutMs) && isRunning();
}

bool ProgramDriver::waitForEnabled(const Target &target, int timeoutMs) {
    const auto ready = [&] {
        const std::optional<QJsonObject> item = find(target);
        return item && item->value("visible").toBool() && item->value("enabled").toBool();
    };
    return QTest::qWaitFor([&] { return ready() || !isRunning(); }, timeoutMs) && isRunning();
}

bool ProgramDriver::waitForText(const Target &target, const QString &expected, int timeoutMs) {
    const auto shown = [&] {
        const std::optional<QJsonObject> item = find(target);
        return item && item->value("text").toString() == expected;
    };
    return QTest::qWaitFor([&] { return shown() || !isRunning(); }, timeoutMs) && isRunning();
}

bool ProgramDriver::click(const Target &target, int timeoutMs) {
    return waitForEnabled(target, timeoutMs) &&
           request(_request(QStringLiteral("click"), target)).value("ok").toBool();
}

bool ProgramDriver::type(const Target &target, const QString &text, int timeoutMs) {
    if (!waitForEnabled(target, timeoutMs))
        return false;
    QJsonObject typing = _request(QStringLiteral("type"), target);
    typing.insert("text", text);
    return request(typing).value("ok").toBool();
}

bool ProgramDriver::pressKey(const QString &key) {
    return request({{"op", "key"}, {"key", key}}).value("ok").toBool();
}

bool ProgramDriver::pressKey(const Target &target, const QString &key, int timeoutMs) {
    if (!waitForEnabled(target, timeoutMs))
        return false;
    QJsonObject pressing = _request(QStringLiteral("key"), target);
    pressing.insert("key", key);
    return request(pressing).value("ok").toBool();
}

QVariant ProgramDriver::property(const Target &target, const QString &property) {
    QJsonObject reading = _request(QStringLiteral("property"), target);
    reading.insert("property", property);
    return request(reading).value("value").toVariant();
}

bool ProgramDriver::grab(const QString &path) {
    return request({{"op", "grab"}, {"path", path}}).value("ok").toBool();
}

QStringList ProgramDriver::visibleNames() {
    QStringList names;
    for (const QJsonValue &name : request({{"op", "names"}}).value("names").toArray())
        names.append(name.toString());
    return names;
}

bool ProgramDriver::watchModel(const Target &target, const QString &keyRole, const QString &role,
                               const QString &watch) {
    QJsonObject watching = _request(QStringLiteral("watch"), target);
    watching.insert("key", keyRole);
    watching.insert("role", role);
    watching.insert("watch", watch);
    return request(watching).value("ok").toBool();
}

bool ProgramDriver::watchProperty(const Target &target, const QString &property, const QString &watch) {
    QJsonObject watching = _request(QStringLiteral("watch"), target);
    watching.insert("property", property);
    watching.insert("watch", watch);
    return request(watching).value("ok").toBool();
}

QList<QJsonObject> ProgramDriver::list(const QString &prefix) {
    QList<QJsonObject> items;
    for (const QJsonValue &item : request({{"op", "list"}, {"prefix", prefix}}).value("items").toArray())
        items.append(item.toObject());
    return items;
}

int ProgramDriver::stop() {
    if (!isRunning())
        return _process && _process->exitStatus() == QProcess::NormalExit ? _process->exitCode() : -1;
    _socket.reset();
    _process->terminate();
    const std::optional<int> code = waitForExit();
    return code.value_or(-1);
}

std::optional<int> ProgramDriver::waitForExit(int timeoutMs) {
    if (!_process)
        return std::nullopt;
    if (isRunning() && !_process->waitForFinished(timeoutMs))
        return std::nullopt;
    if (_process->exitStatus() != QProcess::NormalExit)
        return std::nullopt;
    return _process->exitCode();
}

bool ProgramDriver::isRunning() const {
    return _process && _process->state() != QProcess::NotRunning;
}

QString ProgramDriver::standardError() {
    if (_process)
        _errors += _process->readAllStandardError();
    return QString::fromUtf8(_errors);
}

QString ProgramDriver::browserLog() const {
    QFile file(_folder.filePath("browser.log"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString ProgramDriver::standardOutput() const {
    QFile file(_folder.filePath("stdout.log"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString ProgramDriver::diagnostics() {
    const bool running = isRunning();
    const QString names = running ? visibleNames().join(' ') : QStringLiteral("(the program has ended)");
    // A failed sign-in says why on the page itself; the program logs nothing to standard error for it.
    const QString signInError =
        running && isVisible(QStringLiteral("sign-in-error"))
            ? property(QStringLiteral("sign-in-error"), QStringLiteral("text")).toString()
            : QString();
    return QStringLiteral("visible: %1\nsign-in error: %2\nprogram's standard error:\n%3\nbrowser:\n%4")
        .arg(names, signInError, standardError(), browserLog());
}

} // namespace kb::test
