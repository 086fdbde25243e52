// The browser of the end-to-end tests, started by the URL-opener plug-in with one address. It plays a
// user at the local sign-in page: follows the redirects over plain HTTP, fills the form with the e-mail
// of KB_TEST_BROWSER_EMAIL, and follows the redirects on to the program's loopback listener. Each step
// goes as a line to the file KB_TEST_BROWSER_LOG; the exit code is 0 once the listener has answered.
// Addresses are followed on 127.0.0.1 only.
#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTimer>
#include <QUrlQuery>
#include <cstdio>

namespace {

constexpr int maxSteps = 12;
constexpr int timeLimitMs = 60000;

class Browser : public QObject {
public:
    explicit Browser(QString email) : _email(std::move(email)) {
        _network.setCookieJar(new QNetworkCookieJar(&_network));
    }

    void open(const QUrl &url, int step = 0) { _send(url, {}, step); }

private:
    void _send(const QUrl &url, const QByteArray &form, int step) {
        if (step >= maxSteps)
            return _finish(1, "too many steps");
        if (url.host() != QLatin1String("127.0.0.1"))
            return _finish(1, "refusing to leave the loopback address: " + url.toString());
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply *reply;
        if (form.isEmpty()) {
            _log("GET " + url.toString(QUrl::RemoveQuery));
            reply = _network.get(request);
        } else {
            _log("POST " + url.toString(QUrl::RemoveQuery));
            request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
            reply = _network.post(request, form);
        }
        connect(reply, &QNetworkReply::finished, this, [this, reply, url, step] {
            reply->deleteLater();
            _received(reply, url, step);
        });
    }

    void _received(QNetworkReply *reply, const QUrl &url, int step) {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray body = reply->readAll();
        _log(QStringLiteral("answer %1").arg(status));
        if (status >= 300 && status < 400) {
            const QUrl next = url.resolved(QUrl::fromEncoded(reply->rawHeader("Location")));
            return _send(next, {}, step + 1);
        }
        if (status != 200)
            return _finish(1, "unexpected answer " + QString::number(status));
        if (url.port() == 53682)
            return _finish(0, "the program answered: " + QString::fromUtf8(body).simplified().left(200));
        // The sign-in page: its form names the flow and where to send it. Every hidden field goes back,
        // as a browser sends it, with the page's cookie (kept by the cookie jar).
        static const QRegularExpression hiddenField(
            QStringLiteral("type=\"hidden\" name=\"([^\"]+)\" value=\"([^\"]*)\""));
        static const QRegularExpression formAction(QStringLiteral("<form[^>]*action=\"([^\"]+)\""));
        const QString page = QString::fromUtf8(body);
        const QRegularExpressionMatch action = formAction.match(page);
        QUrlQuery form;
        for (const QRegularExpressionMatch &field : hiddenField.globalMatch(page))
            form.addQueryItem(field.captured(1), field.captured(2));
        if (!form.hasQueryItem("flow") || !action.hasMatch())
            return _finish(1, "no sign-in form on " + url.toString(QUrl::RemoveQuery));
        form.addQueryItem("email", QString::fromLatin1(QUrl::toPercentEncoding(_email)));
        _send(url.resolved(QUrl(action.captured(1))), form.toString(QUrl::FullyEncoded).toUtf8(), step + 1);
    }

    void _log(const QString &line) {
        QFile file(qEnvironmentVariable("KB_TEST_BROWSER_LOG"));
        if (file.open(QIODevice::Append))
            file.write(line.toUtf8() + '\n');
    }

    void _finish(int code, const QString &why) {
        _log((code == 0 ? "done: " : "failed: ") + why);
        QCoreApplication::exit(code);
    }

    QString _email;
    QNetworkAccessManager _network;
};

} // namespace

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: kb_test_browser <address>\n");
        return 2;
    }
    Browser browser(qEnvironmentVariable("KB_TEST_BROWSER_EMAIL", QStringLiteral("e2e@example.com")));
    browser.open(QUrl::fromEncoded(argv[1]));
    // It never outlives a test by much.
    QTimer::singleShot(timeLimitMs, &application, [] { QCoreApplication::exit(3); });
    return application.exec();
}
