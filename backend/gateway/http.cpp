#include "gateway/http.h"

#include "json/json.h"
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace kb::gateway {
namespace {

constexpr qint64 maxHeadBytes = 32 * 1024;
constexpr int maxHeaderFields = 100;
// Answers wait unsent up to this much before the next pipelined request is read; a file is written
// out in pieces of this size as the peer takes them.
constexpr qint64 writeHighWater = 256 * 1024;
constexpr qint64 filePiece = 64 * 1024;

QString decodeComponent(QByteArray part) {
    part.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(part));
}

} // namespace

QueryItems parseQuery(const QByteArray &encoded) {
    QueryItems items;
    for (const QByteArray &pair : encoded.split('&')) {
        if (pair.isEmpty())
            continue;
        const qsizetype eq = pair.indexOf('=');
        if (eq < 0)
            items.append({decodeComponent(pair), QString()});
        else
            items.append({decodeComponent(pair.left(eq)), decodeComponent(pair.mid(eq + 1))});
    }
    return items;
}

QString queryValue(const QueryItems &items, const QString &name) {
    for (const auto &[key, value] : items) {
        if (key == name)
            return value;
    }
    return {};
}

bool hasQueryItem(const QueryItems &items, const QString &name) {
    for (const auto &item : items) {
        if (item.first == name)
            return true;
    }
    return false;
}

HttpResponse &HttpResponse::setHeader(const QByteArray &name, const QByteArray &value) {
    for (auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            header.second = value;
            return *this;
        }
    }
    headers.append({name, value});
    return *this;
}

HttpResponse HttpResponse::json(int status, const QByteArray &body) {
    HttpResponse response;
    response.status = status;
    response.body = body;
    response.setHeader("Content-Type", "application/json; charset=utf-8");
    return response;
}

HttpResponse HttpResponse::html(int status, const QByteArray &body) {
    HttpResponse response;
    response.status = status;
    response.body = body;
    response.setHeader("Content-Type", "text/html; charset=utf-8");
    response.setHeader("Cache-Control", "no-store");
    return response;
}

HttpResponse HttpResponse::redirect(const QByteArray &location) {
    HttpResponse response;
    response.status = 302;
    response.setHeader("Location", location);
    response.setHeader("Cache-Control", "no-store");
    return response;
}

HttpResponse HttpResponse::empty(int status) {
    HttpResponse response;
    response.status = status;
    return response;
}

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 415:
        return "Unsupported Media Type";
    case 422:
        return "Unprocessable Entity";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Status";
    }
}

namespace {

bool isTokenChar(char c) {
    // tchar of RFC 9110
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(const QByteArray &text) {
    if (text.isEmpty())
        return false;
    for (char c : text) {
        if (!isTokenChar(c))
            return false;
    }
    return true;
}

// Field values: visible characters, blanks and tabs, and bytes from 0x80 on (obs-text); no other
// control characters.
bool isFieldValue(const QByteArray &text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7f)
            return false;
    }
    return true;
}

QByteArray trimmedBlanks(const QByteArray &text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t'))
        ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t'))
        --end;
    return text.mid(begin, end - begin);
}

} // namespace

int parseRequestHead(const QByteArray &head, HttpRequest *request, QByteArray *reason) {
    auto refuse = [reason](int status, const char *why) {
        *reason = why;
        return status;
    };
    // Lines end in CR LF and nowhere else: a lone LF or CR is where two readers of a request part ways.
    for (qsizetype i = 0; i < head.size(); ++i) {
        if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r'))
            return refuse(400, "bare LF in the request head");
        if (head[i] == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n'))
            return refuse(400, "bare CR in the request head");
    }
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray &line : lines)
        line.chop(line.endsWith('\r') ? 1 : 0);
    // Empty lines before the request line are tolerated (some clients send CR LF after a body).
    qsizetype first = 0;
    while (first < lines.size() && lines[first].isEmpty())
        ++first;
    if (first >= lines.size())
        return refuse(400, "no request line");

    const QList<QByteArray> parts = lines[first].split(' ');
    if (parts.size() != 3 || !isToken(parts[0]) || parts[1].isEmpty())
        return refuse(400, "malformed request line");
    for (char c : parts[1]) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return refuse(400, "malformed request target");
    }
    if (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0") {
        if (parts[2].startsWith("HTTP/") && parts[2].size() == 8 && parts[2][6] == '.')
            return refuse(505, "unsupported HTTP version");
        return refuse(400, "malformed request line");
    }
    request->method = parts[0];
    request->version = parts[2];
    const QByteArray &target = parts[1];
    const qsizetype questionMark = target.indexOf('?');
    request->path = QString::fromUtf8(
        QByteArray::fromPercentEncoding(questionMark < 0 ? target : target.left(questionMark)));
    request->rawQuery = questionMark < 0 ? QByteArray() : target.mid(questionMark + 1);
    request->query = parseQuery(request->rawQuery);

    request->headers.clear();
    int fields = 0;
    int lengthFields = 0;
    int hostFields = 0;
    for (qsizetype i = first + 1; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        if (line.isEmpty())
            return refuse(400, "empty line inside the request head");
        if (line[0] == ' ' || line[0] == '\t')
            return refuse(400, "folded header line");
        const qsizetype colon = line.indexOf(':');
        if (colon < 0)
            return refuse(400, "header line without a colon");
        const QByteArray name = line.left(colon);
        if (!isToken(name))
            return refuse(400, "malformed header name (white space before the colon?)");
        const QByteArray value = trimmedBlanks(line.mid(colon + 1));
        if (!isFieldValue(value))
            return refuse(400, "control character in a header value");
        if (++fields > maxHeaderFields)
            return refuse(431, "too many header fields");
        const QByteArray lower = name.toLower();
        lengthFields += lower == "content-length";
        hostFields += lower == "host";
        // Repeated fields form one list; an empty one adds no element (and no dangling ", ").
        auto existing = request->headers.find(lower);
        if (existing == request->headers.end())
            request->headers.insert(lower, value);
        else if (existing.value().isEmpty())
            existing.value() = value;
        else if (!value.isEmpty())
            existing.value() += ", " + value;
    }
    if (lengthFields > 1)
        return refuse(400, "more than one Content-Length");
    if (hostFields > 1 || (hostFields == 0 && request->version == "HTTP/1.1"))
        return refuse(400, "an HTTP/1.1 request needs exactly one Host");
    if (lengthFields == 1) {
        const QByteArray length = request->header("content-length");
        if (length.isEmpty() || length.size() > 15)
            return refuse(400, "malformed Content-Length");
        for (char c : length) {
            if (c < '0' || c > '9')
                return refuse(400, "malformed Content-Length");
        }
    }
    if (request->headers.contains("transfer-encoding")) {
        if (lengthFields > 0)
            return refuse(400, "both Transfer-Encoding and Content-Length");
        return refuse(411, "A Content-Length is required");
    }
    return 0;
}

HeadScanner::Result HeadScanner::scan(const QByteArray &buffer, qsizetype maxBytes) {
    const char *data = buffer.constData();
    const qsizetype size = buffer.size();
    qsizetype at = _scanned;
    _examined += size - at;
    // Every line of a head ends in CRLF, so only an LF can end it or show it malformed; what precedes an
    // LF is looked up behind it (bytes already seen, at most three).
    while (at < size) {
        const void *found = std::memchr(data + at, '\n', size_t(size - at));
        if (!found)
            break;
        at = static_cast<const char *>(found) - data;
        if (at >= 3 && data[at - 1] == '\r' && data[at - 2] == '\n' && data[at - 3] == '\r') {
            _end = at - 3;
            _scanned = at + 1;
            return Result::complete;
        }
        // A lone LF cannot be part of a head we accept; no need to wait for the rest of it.
        if (at >= 1 && data[at - 1] == '\n') {
            _scanned = at + 1;
            return Result::bareLf;
        }
        ++at;
    }
    _scanned = size;
    return size > maxBytes ? Result::tooLarge : Result::incomplete;
}

// One client connection: reads each request head once as its bytes arrive, then its body, answers,
// and goes on with the next request only while the peer keeps reading the answers.
class HttpConnection : public QObject {
public:
    HttpConnection(HttpServer &server, QTcpSocket *socket)
        : QObject(socket), _server(server), _socket(socket) {
        _timer.setSingleShot(true);
        connect(&_timer, &QTimer::timeout, this, &HttpConnection::onTimeout);
        connect(socket, &QTcpSocket::readyRead, this, &HttpConnection::process);
        connect(socket, &QTcpSocket::bytesWritten, this, &HttpConnection::onBytesWritten);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Bytes beyond this stay with the operating system until read: a peer cannot fill our memory.
        socket->setReadBufferSize(maxHeadBytes * 2);
        waitFor(_server._limits.idleTimeoutMs);
    }
    ~HttpConnection() override {
        if (_counted)
            _server._connections->fetch_sub(1);
    }

    void process();

private:
    enum class Phase { head, body, draining, closing, handedOff };

    void onBytesWritten();
    void onTimeout();
    void waitFor(int ms) { _timer.start(ms); }
    bool readHead();
    void handleRequest();
    void handOver();
    void send(const HttpResponse &response, bool keepAlive);
    void refuse(int status, const QByteArray &message);
    void writeFilePieces();
    void finishResponse();

    HttpServer &_server;
    QTcpSocket *_socket;
    QTimer _timer;
    Phase _phase = Phase::head;
    QByteArray _buffer;      // read from the socket, not yet used
    HeadScanner _head;       // where the head in _buffer ends
    bool _counted = true;    // holds one place of the connection limit
    bool _continued = false; // 100 Continue sent for the current request
    HttpRequest _request;
    qint64 _bodyLength = 0;
    bool _keepAlive = true;
    std::unique_ptr<QFile> _file; // a body being streamed
    qint64 _drainRemaining = 0;   // bytes of a refused body still to be read and dropped
    bool _wroteSinceTimeout = true;
};

void HttpConnection::process() {
    while (_socket->state() == QAbstractSocket::ConnectedState && _phase != Phase::closing &&
           _phase != Phase::handedOff) {
        // Back-pressure: a peer that sends requests without reading the answers gets no more answers.
        if (_phase != Phase::draining && (_file || _socket->bytesToWrite() > writeHighWater))
            return;
        if (_phase == Phase::draining) {
            _drainRemaining -= _socket->read(_drainRemaining).size();
            if (_drainRemaining <= 0)
                _socket->disconnectFromHost();
            return;
        }
        if (_phase == Phase::head) {
            const bool started = !_buffer.isEmpty();
            // A head read from an empty buffer is read inside a transaction: should it be a websocket
            // handshake, the socket gets every byte back untouched for the websocket server.
            if (!started && !_socket->isTransactionStarted())
                _socket->startTransaction();
            _buffer += _socket->read(maxHeadBytes + 4 - _buffer.size());
            if (_buffer.isEmpty())
                return;
            if (!started) // the first byte of a request starts its clock
                waitFor(_server._limits.headTimeoutMs);
            if (!readHead())
                return;
            continue;
        }
        // Phase::body
        const qint64 missing = _bodyLength - _request.body.size();
        if (missing > 0) {
            const QByteArray more = _socket->read(missing);
            if (more.isEmpty())
                return;
            _request.body += more;
            continue;
        }
        handleRequest();
    }
}

// Looks for the end of the head in the bytes not searched yet. True when the connection moved on
// (to the body, to an answer, or to a refusal).
bool HttpConnection::readHead() {
    const HeadScanner::Result scanned = _head.scan(_buffer, maxHeadBytes);
    if (scanned != HeadScanner::Result::complete) {
        if (scanned == HeadScanner::Result::tooLarge)
            refuse(431, "{\"message\":\"Request headers too large\"}");
        else if (scanned == HeadScanner::Result::bareLf)
            refuse(400, "{\"message\":\"Malformed request head: bare LF\"}");
        return _phase == Phase::closing;
    }
    const qsizetype end = _head.headEnd();
    const qsizetype headLength = end + 4;
    HttpRequest request;
    QByteArray reason;
    const int status = parseRequestHead(_buffer.left(end), &request, &reason);
    if (status != 0) {
        refuse(status, toJsonBytes(Json{{"message", reason.toStdString()}}));
        return true;
    }
    _request = std::move(request);
    _keepAlive = _request.version == "HTTP/1.1" ? _request.header("connection").toLower() != "close"
                                                : _request.header("connection").toLower() == "keep-alive";

    const bool handshakeInSocket = _socket->isTransactionStarted();
    if (handshakeInSocket && _request.header("upgrade").toLower() != "websocket")
        _socket->commitTransaction();
    if (_request.header("upgrade").toLower() == "websocket") {
        if (!handshakeInSocket) {
            // Sent behind another request without waiting for its answer: not something clients do.
            refuse(400, "{\"message\":\"A websocket handshake must not be pipelined\"}");
            return true;
        }
        const HttpResponse verdict = _server._upgradeCheck
                                         ? _server._upgradeCheck(_request)
                                         : HttpResponse::json(404, "{\"message\":\"no route\"}");
        if (verdict.status == 0) {
            handOver();
            return true;
        }
        _socket->commitTransaction();
        _buffer.remove(0, headLength);
        send(verdict, false);
        return true;
    }

    _bodyLength = _request.header("content-length").toLongLong();
    if (_bodyLength > _server._limits.maxBodyBytes) {
        // Refused before reading the body. The body is read and dropped (not kept) so that the client,
        // which may still be sending, reads the answer instead of a reset connection; a body too large
        // even for that is cut off.
        constexpr qint64 maxDrainBytes = 256LL * 1024 * 1024;
        _drainRemaining = headLength + _bodyLength - _buffer.size();
        _buffer.clear();
        _phase = Phase::draining;
        send(HttpResponse::json(413,
                                "{\"message\":\"Payload too large\",\"hint\":\"The request body exceeds " +
                                    QByteArray::number(_server._limits.maxBodyBytes) + " bytes.\"}"),
             false);
        if (_bodyLength > maxDrainBytes) {
            _phase = Phase::closing;
            finishResponse();
        } else {
            waitFor(_server._limits.bodyTimeoutMs);
        }
        return true;
    }
    // The rest of what was read is the start of the body (and perhaps the next request).
    const QByteArray rest = _buffer.mid(headLength);
    _request.body = rest.left(_bodyLength);
    _buffer = rest.mid(_bodyLength);
    _head.reset();
    _phase = Phase::body;
    if (_request.body.size() < _bodyLength) {
        waitFor(_server._limits.bodyTimeoutMs);
        // curl waits for this before sending a larger body.
        if (!_continued && _request.header("expect").toLower() == "100-continue") {
            _continued = true;
            _socket->write("HTTP/1.1 100 Continue\r\n\r\n");
        }
    }
    return true;
}

void HttpConnection::handleRequest() {
    _continued = false;
    HttpResponse response;
    try {
        response = _server._handler ? _server._handler(_request) : HttpResponse::empty(404);
    } catch (const std::exception &error) {
        qWarning("http: %s %s failed: %s", _request.method.constData(), qPrintable(_request.path),
                 error.what());
        response = HttpResponse::json(500, "{\"message\":\"Internal server error\"}");
    }
    if (_request.method == "HEAD") {
        response.body.clear();
        if (!response.bodyFile.isEmpty()) {
            const qint64 size = QFile(response.bodyFile).size();
            response.bodyFile.clear();
            response.setHeader("Content-Length", QByteArray::number(size));
        }
    }
    _request = HttpRequest();
    _phase = Phase::head;
    send(response, _keepAlive);
    if (_phase == Phase::head)
        waitFor(_buffer.isEmpty() ? _server._limits.idleTimeoutMs : _server._limits.headTimeoutMs);
}

void HttpConnection::handOver() {
    // The socket must hold the whole handshake, untouched, for the websocket server: what was read in
    // the transaction goes back.
    _phase = Phase::handedOff;
    _timer.stop();
    _socket->rollbackTransaction();
    _buffer.clear();
    _socket->setReadBufferSize(0);
    QTcpSocket *socket = _socket;
    HttpServer *server = &_server;
    disconnect(socket, nullptr, this, nullptr);
    disconnect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // Websockets are counted by the realtime service, not against the HTTP limit.
    _counted = false;
    _server._connections->fetch_sub(1);
    // Moved once this read notification is over: the socket re-arms its notifier on return.
    QMetaObject::invokeMethod(
        server,
        [server, socket, connection = this] {
            delete connection;
            socket->moveToThread(server->_upgradeThread);
            emit server->upgradeAccepted(socket);
        },
        Qt::QueuedConnection);
}

void HttpConnection::refuse(int status, const QByteArray &message) {
    if (_socket->isTransactionStarted())
        _socket->commitTransaction();
    _buffer.clear();
    send(HttpResponse::json(status, message), false);
    // Whatever was left unread stays unread: closing now would reset the connection before the peer read
    // the answer, so unread input is dropped until the peer closes or the time runs out.
    waitFor(_server._limits.headTimeoutMs);
}

void HttpConnection::send(const HttpResponse &response, bool keepAlive) {
    qint64 fileSize = 0;
    if (!response.bodyFile.isEmpty()) {
        _file = std::make_unique<QFile>(response.bodyFile);
        if (!_file->open(QIODevice::ReadOnly)) {
            _file.reset();
            send(HttpResponse::json(404, "{\"message\":\"Not found\"}"), keepAlive);
            return;
        }
        fileSize = _file->size();
    }
    QByteArray out;
    out.reserve(256 + response.body.size());
    out += "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    bool hasLength = false;
    for (const auto &[name, value] : response.headers) {
        out += name + ": " + value + "\r\n";
        hasLength = hasLength || name.compare("content-length", Qt::CaseInsensitive) == 0;
    }
    if (!hasLength && response.status != 204)
        out += "Content-Length: " + QByteArray::number(_file ? fileSize : response.body.size()) + "\r\n";
    out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    out += response.body;
    _socket->write(out);
    _keepAlive = keepAlive;
    if (!keepAlive && _phase != Phase::draining) {
        _phase = Phase::closing;
        waitFor(_server._limits.bodyTimeoutMs); // for the peer to take the answer
    }
    if (_file)
        writeFilePieces();
    else
        finishResponse();
}

void HttpConnection::writeFilePieces() {
    while (_file && _socket->bytesToWrite() < writeHighWater) {
        const QByteArray piece = _file->read(filePiece);
        if (piece.isEmpty()) {
            const bool complete = _file->atEnd();
            _file.reset();
            if (!complete) {
                // The file went away under us: the length already sent cannot be kept.
                _socket->abort();
                return;
            }
            finishResponse();
            return;
        }
        _socket->write(piece);
    }
}

void HttpConnection::finishResponse() {
    if (_phase == Phase::closing)
        _socket->disconnectFromHost(); // after what is queued has been written
}

void HttpConnection::onBytesWritten() {
    _wroteSinceTimeout = true;
    if (_file) {
        writeFilePieces();
        return;
    }
    if (_phase == Phase::closing || _socket->bytesToWrite() > writeHighWater / 2)
        return;
    // Requests that waited for the peer to read its answers.
    if (!_buffer.isEmpty() || _socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &HttpConnection::process, Qt::QueuedConnection);
}

void HttpConnection::onTimeout() {
    if (_phase == Phase::handedOff)
        return;
    if (_phase == Phase::draining) {
        _socket->abort(); // the peer does not finish sending what was refused
        return;
    }
    if (_file || _socket->bytesToWrite() > 0) {
        // Still answering: a peer that reads slowly gets the next period, one that took nothing in a
        // whole period is gone.
        if (!_wroteSinceTimeout) {
            _socket->abort();
            return;
        }
        _wroteSinceTimeout = false;
        waitFor(_server._limits.bodyTimeoutMs);
        return;
    }
    if (_phase == Phase::closing) {
        _socket->abort(); // answered; the peer keeps the connection open regardless
        return;
    }
    if (_phase == Phase::head && _buffer.isEmpty()) {
        _socket->disconnectFromHost(); // idle: nothing to answer
        return;
    }
    refuse(408, "{\"message\":\"The request did not arrive in time\"}");
}

// Hands each accepted descriptor on instead of queueing a socket on this thread.
class DescriptorServer : public QTcpServer {
public:
    std::function<void(qintptr)> onIncoming;

protected:
    void incomingConnection(qintptr descriptor) override { onIncoming(descriptor); }
};

HttpServer::HttpServer(HttpLimits limits, Handler handler, UpgradeCheck upgradeCheck, QThread *upgradeThread,
                       std::atomic<int> *connections)
    : _limits(limits), _handler(std::move(handler)), _upgradeCheck(std::move(upgradeCheck)),
      _upgradeThread(upgradeThread), _connections(connections) {}

void HttpServer::adopt(qintptr descriptor) {
    auto *socket = new QTcpSocket;
    if (!socket->setSocketDescriptor(descriptor)) {
        ::close(int(descriptor));
        _connections->fetch_sub(1);
        delete socket;
        return;
    }
    auto *connection = new HttpConnection(*this, socket);
    connection->process(); // bytes may have arrived before the notifier was armed
}

HttpListener::HttpListener(HttpLimits limits, QObject *parent)
    : QObject(parent), _limits(limits), _server(new DescriptorServer) {
    _server->setParent(this);
    qRegisterMetaType<QTcpSocket *>(); // upgradeAccepted crosses threads
}

HttpListener::~HttpListener() {
    for (QThread *thread : std::as_const(_threads)) {
        thread->quit();
        thread->wait();
    }
    qDeleteAll(_workers);
    qDeleteAll(_threads);
}

bool HttpListener::listen(quint16 port, int workers,
                          const std::function<HttpServer::Handler()> &handlerFactory,
                          HttpServer::UpgradeCheck upgradeCheck, QThread *upgradeThread) {
    if (!_server->listen(QHostAddress::LocalHost, port))
        return false;
    _server->setMaxPendingConnections(1 << 20);
    for (int i = 0; i < std::max(1, workers); ++i) {
        auto *thread = new QThread;
        auto *worker = new HttpServer(_limits, handlerFactory(), upgradeCheck, upgradeThread, &_connections);
        worker->moveToThread(thread);
        connect(worker, &HttpServer::upgradeAccepted, this, &HttpListener::upgradeAccepted);
        thread->start();
        _threads.append(thread);
        _workers.append(worker);
    }
    static_cast<DescriptorServer *>(_server)->onIncoming = [this](qintptr descriptor) {
        if (_connections.fetch_add(1) >= _limits.maxConnections) {
            // Over the limit: a short answer straight on the descriptor, without a worker's time.
            _connections.fetch_sub(1);
            static const char busy[] =
                "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                "Content-Length: 35\r\nRetry-After: 1\r\nConnection: close\r\n\r\n"
                "{\"message\":\"Too many connections\"}\n";
            [[maybe_unused]] const ssize_t sent =
                ::send(int(descriptor), busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(int(descriptor));
            return;
        }
        HttpServer *worker = _workers[_next++ % _workers.size()];
        QMetaObject::invokeMethod(
            worker, [worker, descriptor] { worker->adopt(descriptor); }, Qt::QueuedConnection);
    };
    return true;
}

quint16 HttpListener::port() const {
    return _server->serverPort();
}

QString HttpListener::errorString() const {
    return _server->errorString();
}

} // namespace kb::gateway
