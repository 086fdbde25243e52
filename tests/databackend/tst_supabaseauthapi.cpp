// Google sign-in end to end against a private local backend: a test URL handler plays the browser,
// through the local sign-in page and the site's /auth/callback?desktop=1 page to the loopback listener.
// Also the failures (busy port, cancel, time-out, failed exchange) and that port 53682 is free after each.

#include "app/data/supabaseauthapi.h"
#include "supabase/authclient.h"
#include "supabase/sessionstore.h"
#include "supabase/supabaseclient.h"
#include "support/localbackend.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>
#include <QUrlQuery>
#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorotask.h>

using namespace kb;
using namespace std::chrono_literals;

namespace {

class MemoryStore : public supabase::SessionStore {
public:
    std::optional<QString> stored;
    QCoro::Task<> initialize() override { co_return; }
    QCoro::Task<bool> hasAccessToken() override { co_return stored.has_value(); }
    QCoro::Task<std::optional<QString>> accessToken() override { co_return stored; }
    QCoro::Task<> persistSession(QString text) override {
        stored = text;
        co_return;
    }
    QCoro::Task<> removePersistedSession() override {
        stored.reset();
        co_return;
    }
};

struct Settled {
    QString error;
};
QCoro::Task<Settled> settle(QCoro::Task<> task) {
    try {
        co_await std::move(task);
    } catch (const std::exception &error) {
        co_return Settled{QString::fromUtf8(error.what())};
    }
    co_return Settled{};
}
// The failure message of a task, empty on success (QCoro::waitFor hangs on a throwing task).
QString errorOf(QCoro::Task<> task) {
    return QCoro::waitFor(settle(std::move(task))).error;
}

bool portIsFree() {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 53682);
}

// Plays the system browser: opened URLs are followed request by request, without automatic redirects.
class Browser : public QObject {
    Q_OBJECT
public:
    enum class Mode { signIn, cancel, badCode, silent };
    Browser() { _network.setCookieJar(new QNetworkCookieJar(&_network)); } // the sign-in page sets a cookie
    Mode mode = Mode::signIn;
    QStringList opened;
    QList<std::pair<int, QByteArray>> listenerAnswers; // status and body of each answer from 127.0.0.1:53682
    bool done = false;

public slots:
    void open(const QUrl &url) {
        opened.append(url.toString());
        QTimer::singleShot(0, this, [this, url] { _run = browse(url); });
    }

private:
    QCoro::Task<std::pair<int, QUrl>> get(QUrl url, QByteArray postBody = {}) {
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        std::unique_ptr<QNetworkReply> reply;
        if (postBody.isNull()) {
            reply.reset(_network.get(request));
        } else {
            request.setHeader(QNetworkRequest::ContentTypeHeader,
                              QByteArray("application/x-www-form-urlencoded"));
            reply.reset(_network.post(request, postBody));
        }
        co_await qCoro(reply.get()).waitForFinished();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray body = reply->readAll();
        const QUrl next = url.resolved(QUrl(QString::fromUtf8(reply->rawHeader("Location"))));
        if (url.port() == 53682)
            listenerAnswers.append({status, body});
        _lastBody = body;
        co_return std::pair(status, next);
    }

    QCoro::Task<> browse(QUrl authorize) {
        const QUrl callback(QStringLiteral("http://127.0.0.1:53682/auth/callback"));
        if (mode == Mode::silent) {
            done = true;
            co_return;
        }
        // A browser asks for an icon first; the listener answers 404 and keeps waiting.
        co_await get(QUrl(QStringLiteral("http://127.0.0.1:53682/favicon.ico")));
        if (mode == Mode::cancel) {
            co_await get(callback);
        } else if (mode == Mode::badCode) {
            co_await get(QUrl(callback.toString() + QStringLiteral("?code=not-a-real-code")));
        } else {
            auto [status, page] = co_await get(authorize);
            auto [pageStatus, unused] = co_await get(page);
            // Every hidden field goes back, as a browser sends them (with the page's cookie).
            static const QRegularExpression hiddenField(
                QStringLiteral("type=\"hidden\" name=\"([^\"]+)\" value=\"([^\"]*)\""));
            QUrlQuery form;
            for (const QRegularExpressionMatch &field : hiddenField.globalMatch(QString::fromUtf8(_lastBody)))
                form.addQueryItem(field.captured(1), field.captured(2));
            form.addQueryItem(QStringLiteral("email"), QStringLiteral("carol%40example.com"));
            QUrl signin = authorize;
            signin.setPath(QStringLiteral("/auth/v1/signin"));
            signin.setQuery(QString());
            auto [formStatus, site] = co_await get(signin, form.toString(QUrl::FullyEncoded).toUtf8());
            auto [siteStatus, listener] = co_await get(site); // /auth/callback?desktop=1&code=…
            co_await get(listener);
            Q_UNUSED(status);
            Q_UNUSED(pageStatus);
            Q_UNUSED(formStatus);
            Q_UNUSED(siteStatus);
        }
        done = true;
    }

    QNetworkAccessManager _network;
    QByteArray _lastBody;
    QCoro::Task<> _run;
};

} // namespace

class TestSupabaseAuthApi : public QObject {
    Q_OBJECT

    std::unique_ptr<test::LocalBackend> _backend;
    std::shared_ptr<MemoryStore> _store;
    std::unique_ptr<supabase::SupabaseClient> _client;
    Browser _browser;

private slots:
    void initTestCase() {
        _backend = std::make_unique<test::LocalBackend>();
        QVERIFY2(_backend->isReady(), qPrintable(_backend->errorString()));
        _store = std::make_shared<MemoryStore>();
        supabase::SupabaseOptions options;
        options.url = _backend->url();
        options.key = QString::fromUtf8(_backend->key());
        options.sessionStore = _store;
        options.detectSessionInLinks = false;
        _client = QCoro::waitFor(supabase::SupabaseClient::initialize(options));
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &_browser, "open");
    }
    void cleanupTestCase() { QDesktopServices::unsetUrlHandler(QStringLiteral("http")); }

    void init() {
        _browser.opened.clear();
        _browser.listenerAnswers.clear();
        _browser.done = false;
    }

    void signsInThroughTheBrowser() {
        SupabaseAuthApi api(_client->auth(), true, _backend->siteUrl());
        QList<bool> states;
        std::unique_ptr<SignedInStream> signedIn = api.signedIn();
        connect(signedIn.get(), &SignedInStream::value, this, [&](bool value) { states.append(value); });
        signedIn->start();
        QCOMPARE(states, QList<bool>{false});
        QVERIFY(!api.isSignedIn());

        _browser.mode = Browser::Mode::signIn;
        const QString error = errorOf(api.signInWithGoogle());
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(portIsFree());
        QCOMPARE(_browser.opened.size(), 1);
        const QUrlQuery authorize(QUrl(_browser.opened[0]));
        QCOMPARE(authorize.queryItemValue("provider"), QStringLiteral("google"));
        QCOMPARE(authorize.queryItemValue("prompt"), QStringLiteral("select_account"));
        QVERIFY(
            authorize.queryItemValue("redirect_to", QUrl::FullyDecoded).endsWith("/auth/callback?desktop=1"));
        QCOMPARE(_browser.listenerAnswers.size(), 2);
        QCOMPARE(_browser.listenerAnswers[0].first, 404);
        QCOMPARE(_browser.listenerAnswers[1].first, 200);
        QVERIFY(_browser.listenerAnswers[1].second.contains(
            "You are signed in to Tomevane. You can close this tab and go back to the app."));

        QVERIFY(api.isSignedIn());
        QVERIFY(_store->stored.has_value());
        QCOMPARE(_client->auth()->currentSession()->user.value("email", std::string()), "carol@example.com");
        QCOMPARE(states, (QList<bool>{false, true}));

        // A new listener gets the current state first; signing out yields false once.
        QList<bool> later;
        std::unique_ptr<SignedInStream> second = api.signedIn();
        connect(second.get(), &SignedInStream::value, this, [&](bool value) { later.append(value); });
        second->start();
        QCOMPARE(later, QList<bool>{true});
        const QString signOutError = errorOf(api.signOut());
        QVERIFY2(signOutError.isEmpty(), qPrintable(signOutError));
        QTRY_COMPARE(later, (QList<bool>{true, false}));
        QVERIFY(!_store->stored.has_value());
        QVERIFY(!api.isSignedIn());
    }

    void failedAttemptsSayWhyAndFreeThePort_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("pageStatus");
        QTest::addColumn<QByteArray>("page");
        QTest::newRow("cancelled") << int(Browser::Mode::cancel) << "Google sign-in was cancelled." << 200
                                   << QByteArray("Sign-in was cancelled. You can close this tab.");
        QTest::newRow("no callback") << int(Browser::Mode::silent) << "Google sign-in timed out. Try again."
                                     << 0 << QByteArray();
        QTest::newRow("exchange refused")
            << int(Browser::Mode::badCode) << "" << 200 << QByteArray("You are signed in to Tomevane.");
    }
    void failedAttemptsSayWhyAndFreeThePort() {
        QFETCH(int, mode);
        QFETCH(QString, error);
        QFETCH(int, pageStatus);
        QFETCH(QByteArray, page);
        _browser.mode = Browser::Mode(mode);
        SupabaseAuthApi api(_client->auth(), true, _backend->siteUrl(), {}, 1500ms);
        const QString failure = errorOf(api.signInWithGoogle());
        if (error.isEmpty()) // the exchange's own message passes on unchanged
            QVERIFY2(!failure.isEmpty() && !failure.startsWith("Google sign-in"), qPrintable(failure));
        else
            QCOMPARE(failure, error);
        QVERIFY(portIsFree());
        QVERIFY(!api.isSignedIn());
        if (pageStatus) {
            QTRY_VERIFY(_browser.done); // the answer was written before the attempt failed
            QCOMPARE(_browser.listenerAnswers.size(), 2);
            QCOMPARE(_browser.listenerAnswers[0].first, 404);
            QCOMPARE(_browser.listenerAnswers[1].first, pageStatus);
            QVERIFY(_browser.listenerAnswers[1].second.contains(page));
        }
    }

    void busyPortFailsBeforeTheBrowserOpens() {
        QTcpServer other;
        QVERIFY(other.listen(QHostAddress::LocalHost, 53682));
        SupabaseAuthApi api(_client->auth(), true, _backend->siteUrl());
        QCOMPARE(errorOf(api.signInWithGoogle()),
                 QStringLiteral("Port 53682 is busy. Close the other sign-in window and try again."));
        QVERIFY(_browser.opened.isEmpty());
        other.close();
        QVERIFY(portIsFree());
    }

    void browserThatCannotOpenFails() {
        SupabaseAuthApi api(_client->auth(), true, _backend->siteUrl(), [](const QUrl &) { return false; });
        QCOMPARE(errorOf(api.signInWithGoogle()),
                 QStringLiteral("Could not open the browser for Google sign-in."));
        QVERIFY(portIsFree());
    }

    void mobileSignInOpensTheAppRedirect() {
        QStringList opened;
        SupabaseAuthApi api(_client->auth(), false, _backend->siteUrl(), [&](const QUrl &url) {
            opened.append(url.toString());
            return false; // plays no role on mobile
        });
        QCOMPARE(errorOf(api.signInWithGoogle()), QString());
        QCOMPARE(opened.size(), 1);
        QCOMPARE(QUrlQuery(QUrl(opened[0])).queryItemValue("redirect_to", QUrl::FullyDecoded),
                 QStringLiteral("com.varnholt.kbapp://login-callback"));
    }

    void pageIsAMinimalCentredDocument() {
        const QByteArray page = SupabaseAuthApi::_page(QStringLiteral("Hello <b>"));
        QVERIFY(page.startsWith("<!DOCTYPE html>"));
        QVERIFY(page.contains("<meta charset=\"utf-8\">"));
        QVERIFY(page.contains("<title>Tomevane</title>"));
        QVERIFY(page.contains("<p>Hello <b></p>"));
        QVERIFY(page.contains("#e2e8f0") && page.contains("#0b1120"));
    }
};

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    TestSupabaseAuthApi test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_supabaseauthapi.moc"
