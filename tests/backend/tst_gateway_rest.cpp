// /rest/v1 against a real gateway: the query grammar, writes and their answers, row-level security
// between two users, literal filter values, and hosted-shaped errors for bad input.

#include "gatewaytest.h"

#include <QFloat16>
#include <QTest>

using kb::Json;
using kb::test::HttpResult;
using kb::test::LocalBackend;
using kb::test::TestSession;

namespace {

constexpr int bodyLimit = 64 * 1024;
const QHash<QByteArray, QByteArray> representation{{"Prefer", "return=representation"}};
const QHash<QByteArray, QByteArray> singleObject{{"Accept", "application/vnd.pgrst.object+json"}};

QStringList titles(const HttpResult &reply) {
    QStringList out;
    for (const Json &row : reply.json())
        out.append(row["title"].is_null() ? QStringLiteral("<null>") : kb::jsonText(row["title"]));
    return out;
}

} // namespace

class TestGatewayRest : public QObject {
    Q_OBJECT

    std::unique_ptr<LocalBackend> backend;
    TestSession alice;
    TestSession bob;

    HttpResult get(const QString &query, const TestSession &who,
                   const QHash<QByteArray, QByteArray> &headers = {}) {
        return backend->request("GET", "/rest/v1/gw_notes?" + query, {}, who.accessToken, headers);
    }

private slots:
    void initTestCase() {
        LocalBackend::Options options;
        options.environment.insert("KB_MAX_BODY_BYTES", QString::number(bodyLimit));
        backend = std::make_unique<LocalBackend>(options);
        QVERIFY2(backend->isReady(), qPrintable(backend->errorString()));
        kb::test::createNotesTable(*backend);
        alice = backend->signInAs("alice@example.com");
        bob = backend->signInAs("bob@example.com");
    }

    void init() { backend->runSql("delete from public.gw_notes"); }

    void insertAppliesDefaultsAndAnswersAsAsked() {
        HttpResult reply =
            backend->request("POST", "/rest/v1/gw_notes", "{\"title\":\"one\",\"body\":{\"z\":1,\"a\":2}}",
                             alice.accessToken, representation);
        QCOMPARE(reply.status, 201);
        const Json row = reply.json()[0];
        QCOMPARE(kb::jsonText(row["owner_id"]), alice.userId);
        QVERIFY(row["id"].is_string());
        QVERIFY(row["created_at"].is_string());
        // json columns keep the writer's key order.
        QCOMPARE(kb::jsonText(row["body"]), QStringLiteral("{\"z\":1,\"a\":2}"));

        reply = backend->request("POST", "/rest/v1/gw_notes",
                                 "[{\"title\":\"two\",\"rank\":2},{\"title\":\"three\"}]", alice.accessToken);
        QCOMPARE(reply.status, 201);
        QVERIFY(reply.body.isEmpty());

        reply = backend->request(
            "POST", "/rest/v1/gw_notes?select=title", "{\"title\":\"four\"}", alice.accessToken,
            {{"Prefer", "return=representation"}, {"Accept", "application/vnd.pgrst.object+json"}});
        QCOMPARE(reply.status, 201);
        QCOMPARE(kb::jsonText(reply.json()), QStringLiteral("{\"title\":\"four\"}"));
        QCOMPARE(backend->runSql("select count(*) from public.gw_notes")[0][0], "4");
    }

    void missingKeysTakeDefaultsOnlyWhenAsked() {
        const QByteArray rows =
            "[{\"title\":\"a\",\"owner_id\":\"" + alice.userId.toUtf8() + "\"},{\"title\":\"b\"}]";
        // As in PostgREST: a key some rows lack is null in them, which the table refuses here (the policy
        // sees a null owner before the not-null constraint does)...
        HttpResult reply = backend->request("POST", "/rest/v1/gw_notes", rows, alice.accessToken);
        QVERIFY(reply.status == 400 || reply.status == 403);
        QCOMPARE(backend->runSql("select count(*) from public.gw_notes")[0][0], "0");
        // ...unless missing=default asks for the column default, row order kept.
        reply = backend->request("POST", "/rest/v1/gw_notes?select=title,owner_id", rows, alice.accessToken,
                                 {{"Prefer", "return=representation,missing=default"}});
        QCOMPARE(reply.status, 201);
        QCOMPARE(titles(reply), (QStringList{"a", "b"}));
        QCOMPARE(kb::jsonText(reply.json()[1]["owner_id"]), alice.userId);
    }

    void filtersAndOrder_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("eq") << "title=eq.b" << QStringList{"b"};
        QTest::newRow("neq ordered") << "title=neq.b&order=title.asc" << QStringList{"a", "c,d", "q\"u\\o"};
        QTest::newRow("in with quotes and escapes")
            << "title=in.(%22c,d%22,%22q%5C%22u%5C%5Co%22,zzz)&order=title" << QStringList{"c,d", "q\"u\\o"};
        QTest::newRow("in bare") << "title=in.(a,b)&order=title.desc" << QStringList{"b", "a"};
        QTest::newRow("empty in") << "title=in.()" << QStringList{};
        QTest::newRow("is null") << "title=is.null" << QStringList{"<null>"};
        QTest::newRow("not is null, limit")
            << "title=not.is.null&order=title&limit=2" << QStringList{"a", "b"};
        QTest::newRow("nulls first") << "order=rank.desc.nullsfirst,title&limit=3"
                                     << QStringList{"a", "b", "<null>"};
        QTest::newRow("nulls last") << "order=rank.asc.nullslast,title"
                                    << QStringList{"c,d", "q\"u\\o", "a", "b", "<null>"};
        QTest::newRow("gt on integers") << "rank=gt.1&order=title" << QStringList{"q\"u\\o"};
        QTest::newRow("like") << "title=like.c*&order=title" << QStringList{"c,d"};
        QTest::newRow("offset") << "order=title.asc.nullslast&limit=2&offset=3"
                                << QStringList{"q\"u\\o", "<null>"};
    }
    void filtersAndOrder() {
        QFETCH(QString, query);
        QFETCH(QStringList, expected);
        backend->runSql(
            "insert into public.gw_notes (owner_id, title, rank) values"
            " ($1, 'a', null), ($1, 'b', null), ($1, 'c,d', 1), ($1, 'q\"u\\o', 2), ($1, null, null)",
            {alice.userId});
        const HttpResult reply = get("select=title&" + query, alice);
        QCOMPARE(reply.status, 200);
        QCOMPARE(titles(reply), expected);
    }

    void singleObjectNeedsExactlyOneRow() {
        backend->runSql("insert into public.gw_notes (owner_id, title) values ($1, 'a'), ($1, 'b')",
                        {alice.userId});
        HttpResult reply = get("select=title&title=eq.a", alice, singleObject);
        QCOMPARE(reply.status, 200);
        QCOMPARE(kb::jsonText(reply.json()), QStringLiteral("{\"title\":\"a\"}"));
        for (const QString &query : {QStringLiteral("title=eq.zzz"), QStringLiteral("select=title")}) {
            reply = get(query, alice, singleObject);
            QCOMPARE(reply.status, 406);
            QCOMPARE(kb::jsonText(reply.json()["code"]), QStringLiteral("PGRST116"));
            QCOMPARE(kb::jsonText(reply.json()["message"]),
                     QStringLiteral("Cannot coerce the result to a single JSON object"));
        }
        // A write whose singular answer cannot be given is undone.
        reply = backend->request(
            "PATCH", "/rest/v1/gw_notes", "{\"title\":\"x\"}", alice.accessToken,
            {{"Prefer", "return=representation"}, {"Accept", "application/vnd.pgrst.object+json"}});
        QCOMPARE(reply.status, 406);
        QCOMPARE(backend->runSql("select count(*) from public.gw_notes where title = 'x'")[0][0], "0");
    }

    void updateAndDelete() {
        backend->runSql(
            "insert into public.gw_notes (owner_id, title, rank) values ($1, 'a', 1), ($1, 'b', 2)",
            {alice.userId});
        HttpResult reply =
            backend->request("PATCH", "/rest/v1/gw_notes?title=eq.a", "{\"rank\":10}", alice.accessToken);
        QCOMPARE(reply.status, 204);
        reply = backend->request("PATCH", "/rest/v1/gw_notes?title=eq.b&select=title,rank", "{\"rank\":20}",
                                 alice.accessToken, representation);
        QCOMPARE(reply.status, 200);
        QCOMPARE(kb::jsonText(reply.json()), QStringLiteral("[{\"title\":\"b\",\"rank\":20}]"));
        QCOMPARE(backend->runSql("select rank from public.gw_notes order by title"),
                 (QList<QStringList>{{"10"}, {"20"}}));

        reply = backend->request("DELETE", "/rest/v1/gw_notes?title=eq.a&select=title", {}, alice.accessToken,
                                 representation);
        QCOMPARE(reply.status, 200);
        QCOMPARE(titles(reply), QStringList{"a"});
        QCOMPARE(backend->request("DELETE", "/rest/v1/gw_notes?rank=eq.20", {}, alice.accessToken).status,
                 204);
        QCOMPARE(backend->runSql("select count(*) from public.gw_notes")[0][0], "0");
    }

    void usersNeitherReadNorChangeEachOthersRows() {
        backend->runSql("insert into public.gw_notes (owner_id, title) values ($1, 'alice''s')",
                        {alice.userId});
        QCOMPARE(titles(get("select=title", bob)), QStringList{});
        QCOMPARE(titles(get("select=title", alice)), QStringList{"alice's"});

        HttpResult reply = backend->request("PATCH", "/rest/v1/gw_notes", "{\"title\":\"bob was here\"}",
                                            bob.accessToken, representation);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.json().size(), size_t(0));
        QCOMPARE(backend->request("DELETE", "/rest/v1/gw_notes", {}, bob.accessToken).status, 204);
        QCOMPARE(backend->runSql("select title from public.gw_notes"), (QList<QStringList>{{"alice's"}}));

        // Writing a row in someone else's name is refused by the policy.
        reply = backend->request(
            "POST", "/rest/v1/gw_notes",
            kb::toJsonBytes(Json{{"title", "forged"}, {"owner_id", alice.userId.toStdString()}}),
            bob.accessToken);
        QCOMPARE(reply.status, 403);
        QCOMPARE(kb::jsonText(reply.json()["code"]), QStringLiteral("42501"));

        // Without a user token the request runs as anon, which has no grant on the table.
        reply = backend->request("GET", "/rest/v1/gw_notes", {}, {});
        QCOMPARE(reply.status, 401);
        QCOMPARE(backend->runSql("select count(*) from public.gw_notes")[0][0], "1");
    }

    void filterValuesStayLiteral_data() {
        QTest::addColumn<QString>("title");
        QTest::newRow("statement break") << "x'); delete from public.gw_notes; --";
        QTest::newRow("tautology") << "' or '1'='1";
        QTest::newRow("quote and backslash") << "a\"b\\c";
        QTest::newRow("placeholder") << "$1";
    }
    void filterValuesStayLiteral() {
        QFETCH(QString, title);
        backend->runSql("insert into public.gw_notes (owner_id, title) values ($1, 'keep'), ($1, $2)",
                        {alice.userId, title});
        const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(title));
        QCOMPARE(titles(get("select=title&title=eq." + encoded, alice)), QStringList{title});
        QString quoted = title;
        quoted.replace("\\", "\\\\").replace("\"", "\\\"");
        QCOMPARE(titles(get("select=title&title=in.(" + QUrl::toPercentEncoding("\"" + quoted + "\"") + ")",
                            alice)),
                 QStringList{title});
        QCOMPARE(titles(get("select=title&title=eq.keep", alice)), QStringList{"keep"});
        QCOMPARE(backend->runSql("select count(*) from public.gw_notes")[0][0], "2");
    }

    void badInputGetsHostedErrors_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("code");
        QTest::newRow("malformed json")
            << QByteArray("POST") << "gw_notes" << QByteArray("{\"title\":") << 400 << "PGRST102";
        QTest::newRow("json scalar") << QByteArray("POST") << "gw_notes" << QByteArray("42") << 400
                                     << "PGRST102";
        QTest::newRow("unknown table") << QByteArray("GET") << "nope" << QByteArray() << 404 << "PGRST205";
        QTest::newRow("table name with quote")
            << QByteArray("GET") << "gw_notes%22" << QByteArray() << 404 << "PGRST205";
        QTest::newRow("unknown filter column")
            << QByteArray("GET") << "gw_notes?nope=eq.1" << QByteArray() << 400 << "42703";
        QTest::newRow("unknown select column")
            << QByteArray("GET") << "gw_notes?select=title,nope" << QByteArray() << 400 << "42703";
        QTest::newRow("unknown body column")
            << QByteArray("POST") << "gw_notes" << QByteArray("{\"nope\":1}") << 400 << "PGRST204";
        QTest::newRow("unknown operator")
            << QByteArray("GET") << "gw_notes?title=sql.1" << QByteArray() << 400 << "PGRST100";
        QTest::newRow("no operator") << QByteArray("GET") << "gw_notes?title=abc" << QByteArray() << 400
                                     << "PGRST100";
        QTest::newRow("unclosed in") << QByteArray("GET") << "gw_notes?title=in.(a,%22b" << QByteArray()
                                     << 400 << "PGRST100";
        QTest::newRow("bad is") << QByteArray("GET") << "gw_notes?title=is.maybe" << QByteArray() << 400
                                << "PGRST100";
        QTest::newRow("bad order") << QByteArray("GET") << "gw_notes?order=title.sideways" << QByteArray()
                                   << 400 << "PGRST100";
        QTest::newRow("order by unknown")
            << QByteArray("GET") << "gw_notes?order=nope" << QByteArray() << 400 << "42703";
        QTest::newRow("bad limit") << QByteArray("GET") << "gw_notes?limit=-1" << QByteArray() << 400
                                   << "PGRST100";
        QTest::newRow("bad uuid") << QByteArray("GET") << "gw_notes?id=eq.nope" << QByteArray() << 400
                                  << "22P02";
        QTest::newRow("bad integer") << QByteArray("POST") << "gw_notes" << QByteArray("{\"rank\":\"x\"}")
                                     << 400 << "22P02";
        QTest::newRow("embedding") << QByteArray("GET") << "gw_notes?select=*,other(*)" << QByteArray() << 400
                                   << "PGRST200";
    }
    void badInputGetsHostedErrors() {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, code);
        const HttpResult reply = backend->request(method, "/rest/v1/" + path, body, alice.accessToken);
        QCOMPARE(reply.status, status);
        const Json error = reply.json();
        QCOMPARE(kb::jsonText(error["code"]), code);
        QVERIFY(error.contains("message") && error.contains("details") && error.contains("hint"));
    }

    void refusedCallers_data() {
        QTest::addColumn<QByteArray>("apikey");
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("expected");
        const QByteArray secret = backend->jwtSecret();
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        Json claims = kb::test::jwtClaims(alice.accessToken);
        Json expired = claims;
        expired["exp"] = now - 10;
        Json owner = claims;
        owner["role"] = "postgres";
        QByteArray tampered = alice.accessToken;
        const QList<QByteArray> parts = alice.accessToken.split('.');
        Json forged = claims;
        forged["sub"] = bob.userId.toStdString();
        tampered =
            parts[0] + '.' +
            kb::toJsonBytes(forged).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) +
            '.' + parts[2];
        QTest::newRow("missing apikey") << QByteArray() << alice.accessToken << "message"
                                        << "No API key found in request";
        QTest::newRow("wrong apikey") << QByteArray("sb_publishable_other") << alice.accessToken << "message"
                                      << "Invalid API key";
        QTest::newRow("tampered claims") << backend->key() << tampered << "code"
                                         << "PGRST301";
        QTest::newRow("other secret")
            << backend->key() << kb::test::signHs256(claims, "x-other-secret-x-other-secret-x-other")
            << "code"
            << "PGRST301";
        QTest::newRow("expired") << backend->key() << kb::test::signHs256(expired, secret) << "code"
                                 << "PGRST303";
        QTest::newRow("owner role") << backend->key() << kb::test::signHs256(owner, secret) << "code"
                                    << "PGRST301";
        QTest::newRow("alg none") << backend->key()
                                  << QByteArray("eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0.") + parts[1] + '.'
                                  << "code"
                                  << "PGRST301";
    }
    void refusedCallers() {
        QFETCH(QByteArray, apikey);
        QFETCH(QByteArray, token);
        QFETCH(QString, field);
        QFETCH(QString, expected);
        backend->runSql("insert into public.gw_notes (owner_id, title) values ($1, 'secret')",
                        {alice.userId});
        const HttpResult reply = backend->request("GET", "/rest/v1/gw_notes", {}, token,
                                                  {{"apikey", apikey.isEmpty() ? QByteArray() : apikey}});
        QCOMPARE(reply.status, 401);
        QCOMPARE(kb::jsonText(reply.json()[field.toStdString()]), expected);
        QVERIFY(!reply.body.contains("secret"));
        if (field == "code")
            QVERIFY(reply.headers.value("www-authenticate").startsWith("Bearer error=\"invalid_token\""));
    }

    void unknownSchemaIsRefused() {
        const HttpResult reply = get("select=*", alice, {{"Accept-Profile", "auth"}});
        QCOMPARE(reply.status, 406);
        QCOMPARE(kb::jsonText(reply.json()["code"]), QStringLiteral("PGRST106"));
    }

    void oversizedBodyIsRefusedAndTheGatewayCarriesOn() {
        const QByteArray big = "{\"title\":\"" + QByteArray(bodyLimit, 'x') + "\"}";
        const HttpResult reply = backend->request("POST", "/rest/v1/gw_notes", big, alice.accessToken);
        QCOMPARE(reply.status, 413);
        QCOMPARE(backend->runSql("select count(*) from public.gw_notes")[0][0], "0");
        QCOMPARE(get("select=title", alice).status, 200);
    }

    void cleanupTestCase() { backend.reset(); }
};

QTEST_GUILESS_MAIN(TestGatewayRest)
#include "tst_gateway_rest.moc"
