#include "app/core/capabilities.h"

#include <QTest>
#include <qcoro/qcorotimer.h>
#include <stdexcept>

using kb::AppSection;
using kb::Capabilities;
using kb::Json;
using kb::KbPlatform;

Q_DECLARE_METATYPE(kb::KbPlatform)

namespace {

// Rows are written with single quotes to stay readable inside C++ strings.
Json json(QString text) {
    return kb::parseJson(text.replace(QLatin1Char('\''), QLatin1Char('"')).toUtf8());
}

QString sectionsText(const QList<AppSection> &sections) {
    static const char *const names[] = {"kbs", "research", "agents", "devices"};
    QStringList result;
    for (const AppSection section : sections)
        result.append(QString::fromLatin1(names[int(section)]));
    return result.join(QLatin1Char(','));
}

// The seam in place of the backend query: answers with the rows, or fails when
// they are absent.
QCoro::Task<Json> answer(std::optional<Json> rows) {
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    if (!rows)
        throw std::runtime_error("offline");
    co_return *rows;
}

} // namespace

class TestCapabilities : public QObject {
    Q_OBJECT
private slots:
    void visibleSectionsFollowTheTable_data() {
        QTest::addColumn<QString>("rows"); // empty: the query fails
        QTest::addColumn<KbPlatform>("platform");
        QTest::addColumn<QString>("sections");

        QTest::newRow("no rows: built-in on desktop")
            << "[]" << KbPlatform::desktop << "kbs,research,agents,devices";
        QTest::newRow("no rows: built-in on web") << "[]" << KbPlatform::web << "kbs,research";
        QTest::newRow("query fails: built-in") << "" << KbPlatform::mobile << "kbs,research,agents,devices";
        QTest::newRow("answer not a list: built-in")
            << "{'platform':'desktop'}" << KbPlatform::desktop << "kbs,research,agents,devices";
        QTest::newRow("capability not text: built-in")
            << "[{'platform':'desktop','capability':'kb.read','allowed':true},"
               "{'platform':'desktop','capability':5,'allowed':true}]"
            << KbPlatform::desktop << "kbs,research,agents,devices";
        QTest::newRow("one row") << "[{'platform':'desktop','capability':'kb.read','allowed':true}]"
                                 << KbPlatform::desktop << "kbs";
        QTest::newRow("one row, other platform")
            << "[{'platform':'desktop','capability':'kb.read','allowed':true}]" << KbPlatform::mobile << "";
        QTest::newRow("allowed as text is off")
            << "[{'platform':'desktop','capability':'kb.read','allowed':'true'},"
               "{'platform':'desktop','capability':'research.backend','allowed':"
               "true}]"
            << KbPlatform::desktop << "research";
        QTest::newRow("allowed missing or null is off")
            << "[{'platform':'desktop','capability':'kb.read'},"
               "{'platform':'desktop','capability':'research.backend','allowed':"
               "null},"
               "{'platform':'desktop','capability':'agents.manage','allowed':1}]"
            << KbPlatform::desktop << "";
        QTest::newRow("capitalised platforms match nothing")
            << "[{'platform':'Desktop','capability':'kb.read','allowed':true},"
               "{'platform':'Web','capability':'kb.read','allowed':true}]"
            << KbPlatform::desktop << "";
        QTest::newRow("unknown platform rows skipped, capability not checked")
            << "[{'platform':'tv','capability':7},{'platform':'mobile','capability'"
               ":'kb.read','allowed':true}]"
            << KbPlatform::mobile << "kbs";
        QTest::newRow("web never shows devices")
            << "[{'platform':'web','capability':'research.local','allowed':true},"
               "{'platform':'web','capability':'agents.manage','allowed':true}]"
            << KbPlatform::web << "agents";
        QTest::newRow("mobile shows devices")
            << "[{'platform':'mobile','capability':'research.local','allowed':true}"
               "]"
            << KbPlatform::mobile << "devices";
        QTest::newRow("later row replaces earlier")
            << "[{'platform':'desktop','capability':'kb.read','allowed':true},"
               "{'platform':'desktop','capability':'agents.manage','allowed':true},"
               "{'platform':'desktop','capability':'kb.read','allowed':false}]"
            << KbPlatform::desktop << "agents";
    }
    void visibleSectionsFollowTheTable() {
        QFETCH(QString, rows);
        QFETCH(KbPlatform, platform);
        QFETCH(QString, sections);
        const std::optional<Json> answered = rows.isEmpty() ? std::nullopt : std::optional<Json>(json(rows));
        const Capabilities capabilities =
            QCoro::waitFor(kb::loadCapabilities([answered] { return answer(answered); }));
        QCOMPARE(sectionsText(kb::visibleSections(capabilities, platform)), sections);
    }

    void fallbackTable_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("allowed"); // web, mobile, desktop as y/n
        QTest::newRow("kb.read") << "kb.read"
                                 << "yyy";
        QTest::newRow("kb.create") << "kb.create"
                                   << "yyy";
        QTest::newRow("research.backend") << "research.backend"
                                          << "yyy";
        QTest::newRow("research.local") << "research.local"
                                        << "nyy";
        QTest::newRow("agents.manage") << "agents.manage"
                                       << "nyy";
        QTest::newRow("agents.url") << "agents.url"
                                    << "nyy";
        QTest::newRow("admin.panel") << "admin.panel"
                                     << "ynn";
        QTest::newRow("unknown key") << "agents.delete"
                                     << "nnn";
    }
    void fallbackTable() {
        QFETCH(QString, key);
        QFETCH(QString, allowed);
        const Capabilities fallback = Capabilities::fallback();
        QString actual;
        for (const KbPlatform platform : {KbPlatform::web, KbPlatform::mobile, KbPlatform::desktop})
            actual += fallback.allows(key, platform) ? 'y' : 'n';
        QCOMPARE(actual, allowed);
    }

    void agentAndCommandRules_data() {
        QTest::addColumn<QString>("allowedKeys"); // switched on for every platform
        QTest::addColumn<KbPlatform>("platform");
        QTest::addColumn<QString>("expected"); // agents, local, url, other kind, device commands as y/n

        QTest::newRow("desktop, all on")
            << "agents.manage,agents.url,research.local" << KbPlatform::desktop << "yyynn";
        QTest::newRow("mobile, all on")
            << "agents.manage,agents.url,research.local" << KbPlatform::mobile << "ynyny";
        QTest::newRow("web, all on") << "agents.manage,agents.url,research.local" << KbPlatform::web
                                     << "ynynn";
        QTest::newRow("url needs manage") << "agents.url,research.local" << KbPlatform::mobile << "nnnny";
        QTest::newRow("local needs manage") << "agents.url" << KbPlatform::desktop << "nnnnn";
        QTest::newRow("manage without url") << "agents.manage" << KbPlatform::desktop << "yynnn";
        QTest::newRow("mobile without research.local") << "agents.manage" << KbPlatform::mobile << "ynnnn";
    }
    void agentAndCommandRules() {
        QFETCH(QString, allowedKeys);
        QFETCH(KbPlatform, platform);
        QFETCH(QString, expected);
        Json rows = Json::array();
        for (const QString &key : allowedKeys.split(QLatin1Char(',')))
            for (const char *name : {"web", "mobile", "desktop"})
                rows.push_back({{"platform", name}, {"capability", key.toStdString()}, {"allowed", true}});
        const Capabilities capabilities = Capabilities::fromRows(rows);
        QString actual;
        for (const bool rule : {kb::canCreateAgents(capabilities, platform),
                                kb::canCreateAgentKind(capabilities, platform, QStringLiteral("local")),
                                kb::canCreateAgentKind(capabilities, platform, QStringLiteral("url")),
                                kb::canCreateAgentKind(capabilities, platform, QStringLiteral("script")),
                                kb::canSendDeviceCommands(capabilities, platform)})
            actual += rule ? 'y' : 'n';
        QCOMPARE(actual, expected);
    }
};

QTEST_GUILESS_MAIN(TestCapabilities)
#include "tst_capabilities.moc"
