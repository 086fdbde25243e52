#include "json/json.h"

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
};

QTEST_GUILESS_MAIN(TestJson)
#include "tst_json.moc"
