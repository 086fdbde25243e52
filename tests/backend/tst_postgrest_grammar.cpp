// The query grammar on its own: how in.(…) lists, filters and orders become SQL, and that values only
// ever become parameters.

#include "gateway/http.h"
#include "gateway/postgrest.h"

#include <QTest>

using namespace kb::gateway;

class TestPostgrestGrammar : public QObject {
    Q_OBJECT

    TableInfo table() const {
        TableInfo info;
        info.name = "notes";
        for (const char *column : {"id", "title", "rank"}) {
            info.columns.append(column);
            info.types.insert(column, "text");
        }
        return info;
    }

private slots:
    void inLists_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QStringList>("values");
        QTest::newRow("bare") << "(1,2,3)" << true << QStringList{"1", "2", "3"};
        QTest::newRow("empty") << "()" << true << QStringList{};
        QTest::newRow("quoted comma") << "(\"a,b\",c)" << true << QStringList{"a,b", "c"};
        QTest::newRow("escaped quote and backslash")
            << "(\"a\\\"b\",\"c\\\\d\")" << true << QStringList{"a\"b", "c\\d"};
        QTest::newRow("reserved characters in quotes") << "(\"x.y:z*()\")" << true << QStringList{"x.y:z*()"};
        QTest::newRow("dot, colon and star need no quotes in a list")
            << "(a.b,c:d,e*)" << true << QStringList{"a.b", "c:d", "e*"};
        QTest::newRow("empty element") << "(a,,b)" << true << QStringList{"a", "", "b"};
        QTest::newRow("empty quoted element") << "(\"\",b)" << true << QStringList{"", "b"};
        QTest::newRow("blanks are kept") << "( a , b)" << true << QStringList{" a ", " b"};
        // supabase-js quotes only values with , ( or ), so a value holding a quote travels bare.
        QTest::newRow("bare element with a quote inside")
            << "(url,\"x,y\",a\"b)" << true << QStringList{"url", "x,y", "a\"b"};
        QTest::newRow("bare element starting with a quote")
            << "(\"a\"b,c)" << true << QStringList{"\"a\"b", "c"};
        QTest::newRow("bare element ending with a quote") << "(ab\")" << true << QStringList{"ab\""};
        QTest::newRow("unclosed quote reads bare") << "(\"a,b)" << true << QStringList{"\"a", "b"};
        QTest::newRow("no parentheses") << "a,b" << false << QStringList{};
        QTest::newRow("not closed") << "(a,b" << false << QStringList{};
        QTest::newRow("text after the list") << "(a)b" << false << QStringList{};
        QTest::newRow("parenthesis inside a bare element") << "(a(b),c)" << false << QStringList{};
    }
    void inLists() {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(QStringList, values);
        const auto parsed = parseInList(text);
        QCOMPARE(parsed.has_value(), valid);
        if (valid)
            QCOMPARE(*parsed, values);
    }

    void filters_data() {
        QTest::addColumn<QString>("column");
        QTest::addColumn<QString>("expression");
        QTest::addColumn<QByteArray>("sql");
        QTest::addColumn<QStringList>("params");
        QTest::newRow("eq") << "title"
                            << "eq.it's" << QByteArray(" WHERE _t.\"title\" = $1") << QStringList{"it's"};
        QTest::newRow("eq keeps dots")
            << "title"
            << "eq.a.b" << QByteArray(" WHERE _t.\"title\" = $1") << QStringList{"a.b"};
        QTest::newRow("not in") << "rank"
                                << "not.in.(1,\"2\")" << QByteArray(" WHERE NOT (_t.\"rank\" IN ($1, $2))")
                                << QStringList{"1", "2"};
        QTest::newRow("is null") << "title"
                                 << "is.null" << QByteArray(" WHERE _t.\"title\" IS NULL") << QStringList{};
        QTest::newRow("ilike stars") << "title"
                                     << "ilike.*a*" << QByteArray(" WHERE _t.\"title\" ILIKE $1")
                                     << QStringList{"%a%"};
        QTest::newRow("eq keeps quotes and commas")
            << "title"
            << "eq.\"a,b\"" << QByteArray(" WHERE _t.\"title\" = $1") << QStringList{"\"a,b\""};
        QTest::newRow("quoted column name")
            << "\"title\""
            << "eq.x" << QByteArray(" WHERE _t.\"title\" = $1") << QStringList{"x"};
        QTest::newRow("sql in value") << "title"
                                      << "eq.1; drop table x" << QByteArray(" WHERE _t.\"title\" = $1")
                                      << QStringList{"1; drop table x"};
    }
    void filters() {
        QFETCH(QString, column);
        QFETCH(QString, expression);
        QFETCH(QByteArray, sql);
        QFETCH(QStringList, params);
        SqlBuilder builder;
        QVERIFY(!buildFilter(column, expression, table(), builder));
        QCOMPARE(builder.sql, sql);
        QStringList bound;
        for (const PgParam &param : builder.params)
            bound.append(QString::fromUtf8(*param));
        QCOMPARE(bound, params);
    }

    void refusedNames() {
        SqlBuilder builder;
        QCOMPARE(buildFilter("title\"; drop", "eq.1", table(), builder)->code, QByteArray("42703"));
        QByteArray out;
        QCOMPARE(buildSelect("id,\"title", table(), &out)->code, QByteArray("42703"));
        QCOMPARE(buildOrder("rank.desc;drop", table(), &out)->code, QByteArray("PGRST100"));
        QVERIFY(!buildOrder("rank.desc.nullslast,title", table(), &out));
        QCOMPARE(out, QByteArray(" ORDER BY _t.\"rank\" DESC NULLS LAST, _t.\"title\""));
        QVERIFY(!buildOrder("\"rank\".desc", table(), &out));
        QCOMPARE(out, QByteArray(" ORDER BY _t.\"rank\" DESC"));
        QCOMPARE(buildOrder("\"rank\"x.desc", table(), &out)->code, QByteArray("PGRST100"));
        // A NUL would end the statement or the value early in the database's text interface.
        QCOMPARE(buildSelect(QStringLiteral("a\u0000b:title"), table(), &out)->code, QByteArray("22021"));
        QCOMPARE(buildFilter("title", QStringLiteral("eq.x\u0000y"), table(), builder)->code,
                 QByteArray("22021"));
        QCOMPARE(buildFilter("rank", QStringLiteral("in.(1,2\u0000)"), table(), builder)->code,
                 QByteArray("22021"));
        QVERIFY(!buildSelect("\"title\",label:\"rank\"", table(), &out));
        QCOMPARE(out, QByteArray("_t.\"title\", _t.\"rank\" AS \"label\""));
    }

    void queryDecoding() {
        const QueryItems items = parseQuery("a=x+y&b=%2B1&c&title=in.(%22a%2Cb%22)");
        QCOMPARE(queryValue(items, "a"), QStringLiteral("x y"));
        QCOMPARE(queryValue(items, "b"), QStringLiteral("+1"));
        QVERIFY(hasQueryItem(items, "c"));
        QCOMPARE(queryValue(items, "title"), QStringLiteral("in.(\"a,b\")"));
    }
};

QTEST_APPLESS_MAIN(TestPostgrestGrammar)
#include "tst_postgrest_grammar.moc"
