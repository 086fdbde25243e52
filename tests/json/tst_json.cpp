#include "json/json.h"
#include "json/jsondocument.h"

#include <QTest>

using kb::Json;

class TestJson : public QObject {
    Q_OBJECT
private slots:
    void keepsKeyOrderAndNumberKinds() {
        const Json value = kb::parseJson(std::string_view("{\"z\":1,\"a\":4.0,\"m\":{\"b\":2,\"a\":3}}"));
        QCOMPARE(kb::jsonText(value), QStringLiteral("{\"z\":1,\"a\":4.0,\"m\":{\"b\":2,\"a\":3}}"));
        QVERIFY(value["a"].is_number_float());
        QVERIFY(value["z"].is_number_integer());
    }

    void textForm_data() {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("text");
        QTest::newRow("string as is") << "\"héllo \\\"x\\\"\"" << "héllo \"x\"";
        QTest::newRow("integer") << "42" << "42";
        QTest::newRow("negative integer") << "-7" << "-7";
        QTest::newRow("fraction shortest") << "0.1" << "0.1";
        QTest::newRow("fraction") << "5.5" << "5.5";
        QTest::newRow("true") << "true" << "true";
        QTest::newRow("null") << "null" << "null";
        QTest::newRow("array compact") << "[1, \"a\" , null]" << "[1,\"a\",null]";
        QTest::newRow("object compact") << "{ \"b\" : [ ], \"a\":{} }" << "{\"b\":[],\"a\":{}}";
    }
    void textForm() {
        QFETCH(QString, json);
        QFETCH(QString, text);
        QCOMPARE(kb::jsonText(kb::parseJson(json.toUtf8())), text);
    }

    void malformedTextThrows_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("truncated") << QByteArray("{\"a\":");
        QTest::newRow("trailing garbage") << QByteArray("{} x");
        QTest::newRow("bad utf8") << QByteArray("\"\xff\"");
    }
    void malformedTextThrows() {
        QFETCH(QByteArray, json);
        QVERIFY_THROWS_EXCEPTION(kb::JsonParseError, kb::parseJson(json));
    }

    // Documents share one parser per thread: a document read while another is open, or after one failed,
    // must leave every open document intact.
    void documentsOpenTogetherStayIntact() {
        const kb::JsonDocument outer(std::string_view("[1,{\"a\":\"outer\"}]"));
        QVERIFY_THROWS_EXCEPTION(kb::JsonParseError, kb::JsonDocument(std::string_view("[2,")));
        {
            const kb::JsonDocument inner(std::string_view("{\"b\":[\"inner\",3,4,5,6,7,8]}"));
            QCOMPARE(kb::jsonText(kb::toJson(inner.root())),
                     QStringLiteral("{\"b\":[\"inner\",3,4,5,6,7,8]}"));
            QCOMPARE(kb::jsonText(kb::parseJson(std::string_view("[\"third\"]"))),
                     QStringLiteral("[\"third\"]"));
        }
        QCOMPARE(kb::jsonText(kb::toJson(outer.root())), QStringLiteral("[1,{\"a\":\"outer\"}]"));
        QCOMPARE(kb::jsonText(kb::parseJson(std::string_view("[\"after\"]"))), QStringLiteral("[\"after\"]"));
    }
};

QTEST_GUILESS_MAIN(TestJson)
#include "tst_json.moc"
