#include "app/data/models.h"

#include <QMap>
#include <QSet>
#include <QTest>
#include <QTimeZone>

using kb::Json;

namespace {

// Fixtures are written with single quotes to stay readable inside C++ strings.
Json json(QString text) {
    return kb::parseJson(text.replace(QLatin1Char('\''), QLatin1Char('"')).toUtf8());
}

const QString absent = QStringLiteral("<absent>");

QString show(const std::optional<QString> &text) {
    return text ? *text : absent;
}
QString show(const std::optional<QDateTime> &time) {
    return time ? time->toUTC().toString(Qt::ISODateWithMs) : absent;
}
QString show(const std::optional<kb::SharedJson> &value) {
    return value ? kb::jsonText(**value) : absent;
}
QString show(qint64 number) {
    return QString::number(number);
}

using Fields = QMap<QString, QString>;

Fields fieldsOf(const kb::PlanNode &node, const QString &prefix) {
    return {{prefix + "key", node.key},
            {prefix + "label", node.label},
            {prefix + "parent", show(node.parent)},
            {prefix + "type", node.type},
            {prefix + "headings", node.headings.join(QLatin1Char('|'))}};
}

// How a record is read: from one row on its own, or from the text of a REST answer in which the row
// stands between two well-formed rows of its kind (whose texts it may share).
enum class Way { oneRow, inAnswer };

template <typename Record> Record read(const Json &row, const Json &neighbour, Way way) {
    if (way == Way::oneRow)
        return Record::fromJson(row);
    const QByteArray text = kb::toJsonBytes(Json::array({neighbour, row, neighbour}));
    const QList<Record> records =
        kb::readRows<Record>(std::string_view(text.constData(), std::size_t(text.size())));
    if (records.size() != 3)
        qFatal("read %d records of 3", int(records.size()));
    return records[1];
}

Json baseRow(const QString &record);

// Every field of the record built from the row, by name, or {"error": column} when the row fails.
Fields fieldsOf(const QString &record, const Json &row, Way way = Way::oneRow) {
    const Json neighbour = baseRow(record);
    try {
        if (record == "kb") {
            const auto kb = read<kb::Kb>(row, neighbour, way);
            return {{"id", kb.id}, {"name", kb.name}, {"createdAt", show(kb.createdAt)}};
        }
        if (record == "node") {
            const auto node = read<kb::KbNode>(row, neighbour, way);
            return {{"id", node.id},         {"parentId", show(node.parentId)},
                    {"type", node.type},     {"label", node.label},
                    {"scope", node.scope},   {"status", node.status},
                    {"ord", show(node.ord)}, {"sections", kb::jsonText(*node.sections)}};
        }
        if (record == "agent") {
            const auto agent = read<kb::Agent>(row, neighbour, way);
            return {{"id", agent.id},
                    {"kind", agent.kind},
                    {"name", agent.name},
                    {"deviceId", show(agent.deviceId)},
                    {"config", kb::jsonText(*agent.config)},
                    {"isLocal", agent.isLocal() ? "yes" : "no"},
                    {"subtitle", agent.subtitle()}};
        }
        if (record == "device") {
            const auto device = read<kb::Device>(row, neighbour, way);
            return {{"id", device.id},
                    {"name", device.name},
                    {"platform", device.platform},
                    {"lastSeen", show(device.lastSeen)}};
        }
        if (record == "command") {
            const auto command = read<kb::DeviceCommand>(row, neighbour, way);
            return {{"id", command.id},
                    {"kind", command.kind},
                    {"status", command.status},
                    {"result", show(command.result)},
                    {"createdAt", show(command.createdAt)}};
        }
        if (record == "research") {
            const auto request = read<kb::ResearchRequest>(row, neighbour, way);
            Fields fields{{"id", request.id},
                          {"topic", request.topic},
                          {"mode", request.mode},
                          {"status", request.status},
                          {"runner", request.runner},
                          {"reason", show(request.reason)},
                          {"updatedAt", show(request.updatedAt)},
                          {"awaitingApproval", request.awaitingApproval() ? "yes" : "no"},
                          {"planSize", QString::number(request.plan.size())},
                          {"progress", request.progress ? "present" : absent}};
            for (qsizetype i = 0; i < request.plan.size(); ++i)
                fields.insert(fieldsOf(request.plan[i], QStringLiteral("plan%1.").arg(i)));
            if (const auto &progress = request.progress) {
                fields.insert({{"progress.step", progress->step},
                               {"progress.text", progress->text},
                               {"progress.done", show(progress->done)},
                               {"progress.total", show(progress->total)},
                               {"progress.etaAt", show(progress->etaAt)},
                               {"progress.updatedAt", show(progress->updatedAt)}});
            }
            return fields;
        }
    } catch (const kb::RowParseError &error) {
        return {{"error", error.column()}};
    }
    qFatal("unknown record %s", qPrintable(record));
}

// Well-formed rows; each case changes a few columns of one of them.
Json baseRow(const QString &record) {
    static const QMap<QString, QString> rows{
        {"kb", "{'id':'k1','name':'Physics','created_at':'2024-05-01T10:00:00Z'}"},
        {"node", "{'id':'n1','kb_id':'k1','parent_id':'n0','type':'topic','label':'Optics','scope':'light',"
                 "'status':'draft','sections':{'b':'x','a':1},'ord':3}"},
        {"agent", "{'id':'a1','kind':'local','name':'Writer','device_id':'d1',"
                  "'config':{'folder':'C:/work','agent':'writer'},'created_at':'2024-05-01T10:00:00Z'}"},
        {"device", "{'id':'d1','name':'PC','platform':'windows','last_seen':'2024-05-01T10:00:00Z'}"},
        {"command",
         "{'id':'c1','device_id':'d1','kind':'run_research','status':'done','payload':{'topic':'x'},"
         "'result':{'z':1,'a':2},'created_at':'2024-05-01T10:00:00Z'}"},
        {"research",
         "{'id':'r1','owner_id':'u1','kb_id':'k1','topic':'Optics','mode':'existing',"
         "'status':'awaiting_approval','plan':{'nodes':[{'key':'a','label':'A'},"
         "{'key':'b','label':'B','parent':'a','type':'topic','scope':'s','headings':['Intro','Use']}]},"
         "'reason':'why','runner':'device','progress':{'step':'plan','text':'Reading','done':1,"
         "'total':4,'started_at':'2024-05-01T09:00:00Z','eta_at':'2024-05-01T11:00:00Z',"
         "'updated_at':'2024-05-01T10:30:00Z'},'created_at':'2024-05-01T09:00:00Z',"
         "'updated_at':'2024-05-01T10:00:00Z'}"},
    };
    return json(rows.value(record));
}

} // namespace

class TestModels : public QObject {
    Q_OBJECT
private slots:
    void readingRules_data() {
        QTest::addColumn<QString>("record");
        QTest::addColumn<QString>("set");    // columns replaced in the base row
        QTest::addColumn<QString>("remove"); // columns removed, comma separated
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("expected");

        // Required text.
        QTest::newRow("kb as given") << "kb"
                                     << "{}"
                                     << ""
                                     << "name"
                                     << "Physics";
        QTest::newRow("kb missing name") << "kb"
                                         << "{}"
                                         << "name"
                                         << "error"
                                         << "name";
        QTest::newRow("kb null name") << "kb"
                                      << "{'name':null}"
                                      << ""
                                      << "error"
                                      << "name";
        QTest::newRow("kb numeric id") << "kb"
                                       << "{'id':5}"
                                       << ""
                                       << "error"
                                       << "id";
        QTest::newRow("node kb_id checked though not kept") << "node"
                                                            << "{'kb_id':1}"
                                                            << ""
                                                            << "error"
                                                            << "kb_id";
        QTest::newRow("command id kept") << "command"
                                         << "{}"
                                         << ""
                                         << "id"
                                         << "c1";
        QTest::newRow("command id not text") << "command"
                                             << "{'id':7}"
                                             << ""
                                             << "error"
                                             << "id";
        QTest::newRow("command device_id missing") << "command"
                                                   << "{}"
                                                   << "device_id"
                                                   << "error"
                                                   << "device_id";
        QTest::newRow("device platform missing") << "device"
                                                 << "{}"
                                                 << "platform"
                                                 << "error"
                                                 << "platform";

        // Optional text and defaults.
        QTest::newRow("node without status") << "node"
                                             << "{}"
                                             << "status"
                                             << "status"
                                             << "approved";
        QTest::newRow("node null status") << "node"
                                          << "{'status':null}"
                                          << ""
                                          << "status"
                                          << "approved";
        QTest::newRow("node without scope") << "node"
                                            << "{}"
                                            << "scope"
                                            << "scope"
                                            << "";
        QTest::newRow("node scope number") << "node"
                                           << "{'scope':5}"
                                           << ""
                                           << "error"
                                           << "scope";
        QTest::newRow("node top level") << "node"
                                        << "{'parent_id':null}"
                                        << ""
                                        << "parentId" << absent;
        QTest::newRow("node parent_id number") << "node"
                                               << "{'parent_id':5}"
                                               << ""
                                               << "error"
                                               << "parent_id";
        QTest::newRow("agent without device") << "agent"
                                              << "{}"
                                              << "device_id"
                                              << "deviceId" << absent;

        // Integer.
        QTest::newRow("ord as given") << "node"
                                      << "{}"
                                      << ""
                                      << "ord"
                                      << "3";
        QTest::newRow("ord missing") << "node"
                                     << "{}"
                                     << "ord"
                                     << "ord"
                                     << "0";
        QTest::newRow("ord null") << "node"
                                  << "{'ord':null}"
                                  << ""
                                  << "ord"
                                  << "0";
        QTest::newRow("ord 2.9 cut") << "node"
                                     << "{'ord':2.9}"
                                     << ""
                                     << "ord"
                                     << "2";
        QTest::newRow("ord -2.9 cut toward zero") << "node"
                                                  << "{'ord':-2.9}"
                                                  << ""
                                                  << "ord"
                                                  << "-2";
        QTest::newRow("ord as string") << "node"
                                       << "{'ord':'3'}"
                                       << ""
                                       << "error"
                                       << "ord";
        QTest::newRow("ord as bool") << "node"
                                     << "{'ord':true}"
                                     << ""
                                     << "error"
                                     << "ord";

        // Timestamps never fail a row.
        QTest::newRow("created_at read") << "kb"
                                         << "{}"
                                         << ""
                                         << "createdAt"
                                         << "2024-05-01T10:00:00.000Z";
        QTest::newRow("created_at not a date") << "kb"
                                               << "{'created_at':'soon'}"
                                               << ""
                                               << "createdAt" << absent;
        QTest::newRow("created_at number") << "kb"
                                           << "{'created_at':17}"
                                           << ""
                                           << "createdAt" << absent;
        QTest::newRow("created_at missing") << "kb"
                                            << "{}"
                                            << "created_at"
                                            << "createdAt" << absent;
        QTest::newRow("bad last_seen keeps row") << "device"
                                                 << "{'last_seen':'2024-02-31'}"
                                                 << ""
                                                 << "name"
                                                 << "PC";

        // Objects keep key order; anything else is empty.
        QTest::newRow("sections keep key order") << "node"
                                                 << "{}"
                                                 << ""
                                                 << "sections"
                                                 << "{\"b\":\"x\",\"a\":1}";
        QTest::newRow("sections list is empty") << "node"
                                                << "{'sections':[1]}"
                                                << ""
                                                << "sections"
                                                << "{}";
        QTest::newRow("sections missing") << "node"
                                          << "{}"
                                          << "sections"
                                          << "sections"
                                          << "{}";
        QTest::newRow("config string is empty") << "agent"
                                                << "{'config':'x'}"
                                                << ""
                                                << "config"
                                                << "{}";
        QTest::newRow("command payload list accepted") << "command"
                                                       << "{'payload':[1]}"
                                                       << ""
                                                       << "kind"
                                                       << "run_research";

        // Object or absent.
        QTest::newRow("result keeps key order") << "command"
                                                << "{}"
                                                << ""
                                                << "result"
                                                << "{\"z\":1,\"a\":2}";
        QTest::newRow("result string") << "command"
                                       << "{'result':'ok'}"
                                       << ""
                                       << "result" << absent;
        QTest::newRow("result null") << "command"
                                     << "{'result':null}"
                                     << ""
                                     << "result" << absent;
        QTest::newRow("result missing") << "command"
                                        << "{}"
                                        << "result"
                                        << "result" << absent;

        // Agent derived values.
        QTest::newRow("local subtitle") << "agent"
                                        << "{}"
                                        << ""
                                        << "subtitle"
                                        << "C:/work (writer)";
        QTest::newRow("local subtitle without agent") << "agent"
                                                      << "{'config':{'folder':'C:/work'}}"
                                                      << ""
                                                      << "subtitle"
                                                      << "C:/work ()";
        QTest::newRow("local subtitle without config") << "agent"
                                                       << "{}"
                                                       << "config"
                                                       << "subtitle"
                                                       << " ()";
        QTest::newRow("url subtitle") << "agent"
                                      << "{'kind':'url','config':{'url':'https://a.example/x'}}"
                                      << ""
                                      << "subtitle"
                                      << "https://a.example/x";
        QTest::newRow("url subtitle empty config") << "agent"
                                                   << "{'kind':'url','config':{}}"
                                                   << ""
                                                   << "subtitle"
                                                   << "";
        QTest::newRow("url subtitle number") << "agent"
                                             << "{'kind':'url','config':{'url':5}}"
                                             << ""
                                             << "subtitle"
                                             << "5";
        QTest::newRow("url agent is not local") << "agent"
                                                << "{'kind':'url'}"
                                                << ""
                                                << "isLocal"
                                                << "no";

        // Research request defaults and derived values.
        QTest::newRow("research without mode") << "research"
                                               << "{}"
                                               << "mode"
                                               << "mode"
                                               << "zero";
        QTest::newRow("research without runner") << "research"
                                                 << "{}"
                                                 << "runner"
                                                 << "runner"
                                                 << "cloud";
        QTest::newRow("research reason null") << "research"
                                              << "{'reason':null}"
                                              << ""
                                              << "reason" << absent;
        QTest::newRow("research reason number") << "research"
                                                << "{'reason':3}"
                                                << ""
                                                << "error"
                                                << "reason";
        QTest::newRow("research status missing") << "research"
                                                 << "{}"
                                                 << "status"
                                                 << "error"
                                                 << "status";
        QTest::newRow("research kb_id number") << "research"
                                               << "{'kb_id':2}"
                                               << ""
                                               << "error"
                                               << "kb_id";
        QTest::newRow("awaiting approval") << "research"
                                           << "{}"
                                           << ""
                                           << "awaitingApproval"
                                           << "yes";
        QTest::newRow("not awaiting approval") << "research"
                                               << "{'status':'approved'}"
                                               << ""
                                               << "awaitingApproval"
                                               << "no";
        QTest::newRow("research updated_at") << "research"
                                             << "{}"
                                             << ""
                                             << "updatedAt"
                                             << "2024-05-01T10:00:00.000Z";

        // Read order: the plan first, then id, kb_id, topic, ...
        QTest::newRow("plan read before id") << "research"
                                             << "{'plan':{'nodes':[{}]}}"
                                             << "id"
                                             << "error"
                                             << "plan.nodes[0].label";
        QTest::newRow("id read before topic") << "research"
                                              << "{}"
                                              << "id,topic"
                                              << "error"
                                              << "id";
        QTest::newRow("topic read before status") << "research"
                                                  << "{}"
                                                  << "topic,status"
                                                  << "error"
                                                  << "topic";
        QTest::newRow("reason read before runner") << "research"
                                                   << "{'reason':1,'runner':2}"
                                                   << ""
                                                   << "error"
                                                   << "reason";

        // Plan document.
        QTest::newRow("plan nodes") << "research"
                                    << "{}"
                                    << ""
                                    << "planSize"
                                    << "2";
        QTest::newRow("plan as string") << "research"
                                        << "{'plan':'draft'}"
                                        << ""
                                        << "planSize"
                                        << "0";
        QTest::newRow("plan as list") << "research"
                                      << "{'plan':[{'label':'x'}]}"
                                      << ""
                                      << "planSize"
                                      << "0";
        QTest::newRow("plan missing") << "research"
                                      << "{}"
                                      << "plan"
                                      << "planSize"
                                      << "0";
        QTest::newRow("plan nodes null") << "research"
                                         << "{'plan':{'nodes':null}}"
                                         << ""
                                         << "planSize"
                                         << "0";
        QTest::newRow("plan nodes missing") << "research"
                                            << "{'plan':{}}"
                                            << ""
                                            << "planSize"
                                            << "0";
        QTest::newRow("plan nodes object") << "research"
                                           << "{'plan':{'nodes':{}}}"
                                           << ""
                                           << "error"
                                           << "plan.nodes";
        QTest::newRow("plan node without label") << "research"
                                                 << "{'plan':{'nodes':[{'key':'a','label':'A'},{'key':'b'}]}}"
                                                 << ""
                                                 << "error"
                                                 << "plan.nodes[1].label";
        QTest::newRow("plan element not an object") << "research"
                                                    << "{'plan':{'nodes':[{'key':'a','label':'A'},'b']}}"
                                                    << ""
                                                    << "error"
                                                    << "plan.nodes[1].label";
        QTest::newRow("plan node type number") << "research"
                                               << "{'plan':{'nodes':[{'label':'A','type':1}]}}"
                                               << ""
                                               << "error"
                                               << "plan.nodes[0].type";
        QTest::newRow("plan node scope checked") << "research"
                                                 << "{'plan':{'nodes':[{'label':'A','scope':[]}]}}"
                                                 << ""
                                                 << "error"
                                                 << "plan.nodes[0].scope";
        QTest::newRow("plan headings string") << "research"
                                              << "{'plan':{'nodes':[{'label':'A','headings':'x'}]}}"
                                              << ""
                                              << "error"
                                              << "plan.nodes[0].headings";
        QTest::newRow("plan key 7") << "research"
                                    << "{'plan':{'nodes':[{'key':7,'label':'A','parent':null}]}}"
                                    << ""
                                    << "plan0.key"
                                    << "7";
        QTest::newRow("plan key 7 top level") << "research"
                                              << "{'plan':{'nodes':[{'key':7,'label':'A','parent':null}]}}"
                                              << ""
                                              << "plan0.parent" << absent;
        QTest::newRow("plan key 7 type") << "research"
                                         << "{'plan':{'nodes':[{'key':7,'label':'A','parent':null}]}}"
                                         << ""
                                         << "plan0.type"
                                         << "class";
        QTest::newRow("plan key 7 no headings")
            << "research"
            << "{'plan':{'nodes':[{'key':7,'label':'A','headings':null}]}}"
            << ""
            << "plan0.headings"
            << "";
        QTest::newRow("plan key missing") << "research"
                                          << "{'plan':{'nodes':[{'label':'A'}]}}"
                                          << ""
                                          << "plan0.key"
                                          << "null";
        QTest::newRow("plan parent number") << "research"
                                            << "{'plan':{'nodes':[{'label':'A','parent':3}]}}"
                                            << ""
                                            << "plan0.parent"
                                            << "3";
        QTest::newRow("plan headings as text")
            << "research"
            << "{'plan':{'nodes':[{'label':'A','headings':['Intro',2,null]}]}}"
            << ""
            << "plan0.headings"
            << "Intro|2|null";
        QTest::newRow("plan node fields") << "research"
                                          << "{}"
                                          << ""
                                          << "plan1.parent"
                                          << "a";
        QTest::newRow("plan node headings") << "research"
                                            << "{}"
                                            << ""
                                            << "plan1.headings"
                                            << "Intro|Use";

        // Progress document.
        QTest::newRow("progress read") << "research"
                                       << "{}"
                                       << ""
                                       << "progress.etaAt"
                                       << "2024-05-01T11:00:00.000Z";
        QTest::newRow("progress text") << "research"
                                       << "{}"
                                       << ""
                                       << "progress.text"
                                       << "Reading";
        QTest::newRow("progress as list") << "research"
                                          << "{'progress':[1,2]}"
                                          << ""
                                          << "progress" << absent;
        QTest::newRow("progress as text") << "research"
                                          << "{'progress':'half'}"
                                          << ""
                                          << "progress" << absent;
        QTest::newRow("progress only done total") << "research"
                                                  << "{'progress':{'done':3}}"
                                                  << ""
                                                  << "progress.total"
                                                  << "0";
        QTest::newRow("progress only done step") << "research"
                                                 << "{'progress':{'done':3}}"
                                                 << ""
                                                 << "progress.step"
                                                 << "";
        QTest::newRow("progress fraction") << "research"
                                           << "{'progress':{'done':2.5,'total':9.99}}"
                                           << ""
                                           << "progress.total"
                                           << "9";
        QTest::newRow("progress bad date") << "research"
                                           << "{'progress':{'updated_at':'later'}}"
                                           << ""
                                           << "progress.updatedAt" << absent;
        QTest::newRow("unreadable progress dropped") << "research"
                                                     << "{'progress':{'done':'3'}}"
                                                     << ""
                                                     << "progress" << absent;
        QTest::newRow("unreadable progress keeps row") << "research"
                                                       << "{'progress':{'text':5}}"
                                                       << ""
                                                       << "topic"
                                                       << "Optics";

        // Rows that are not objects.
        QTest::newRow("row is a list") << "kb"
                                       << ""
                                       << ""
                                       << "error"
                                       << "id";
    }

    void readingRules() {
        QFETCH(QString, record);
        QFETCH(QString, set);
        QFETCH(QString, remove);
        QFETCH(QString, field);
        QFETCH(QString, expected);

        Json row = set.isEmpty() ? Json::array() : baseRow(record);
        if (!set.isEmpty()) {
            const Json patch = json(set);
            for (auto it = patch.begin(); it != patch.end(); ++it)
                row[it.key()] = it.value();
        }
        for (const QString &key : remove.split(QLatin1Char(','), Qt::SkipEmptyParts))
            row.erase(key.toStdString());

        const Fields fields = fieldsOf(record, row);
        if (field != "error" && fields.contains("error"))
            QFAIL(qPrintable("row failed on column " + fields.value("error")));
        QVERIFY2(fields.contains(field), qPrintable("no field " + field));
        QCOMPARE(fields.value(field), expected);
        // A REST answer is read by the same rules, whatever its other rows hold.
        QCOMPARE(fieldsOf(record, row, Way::inAnswer), fields);
    }

    void errorMessageNamesColumn() {
        try {
            kb::KbNode::fromJson(json("{'id':'n','kb_id':'k','type':'t','label':'L','ord':'3'}"));
            QFAIL("no error");
        } catch (const kb::RowParseError &error) {
            const QString message = QString::fromUtf8(error.what());
            QVERIFY2(message.contains("\"ord\"") && message.contains("string"), qPrintable(message));
        }
    }

    // A REST answer that cannot be read fails as a whole, naming what is wrong; no row is silently left out.
    void readRowsRefusesBadAnswers_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("expected"); // "json" for malformed text, else the failing column

        const auto quoted = [](QString text) {
            return text.replace(QLatin1Char('\''), QLatin1Char('"')).toUtf8();
        };
        const QString good = "{'id':'n1','kb_id':'k','type':'topic','label':'A'}";
        QTest::newRow("cut off") << quoted("[" + good + ",{'id':") << "json";
        QTest::newRow("empty text") << QByteArray() << "json";
        QTest::newRow("trailing garbage") << quoted("[" + good + "] x") << "json";
        QTest::newRow("invalid UTF-8") << QByteArray("[\"\xff\"]") << "json";
        QTest::newRow("object, not a list") << quoted(good) << "rows";
        QTest::newRow("null") << QByteArray("null") << "rows";
        QTest::newRow("bad row between good ones")
            << quoted("[" + good + ",{'id':'n2','kb_id':'k','type':'topic'}," + good + "]") << "label";
        QTest::newRow("row that is no object") << quoted("[" + good + ",3]") << "id";
    }

    void readRowsRefusesBadAnswers() {
        QFETCH(QByteArray, text);
        QFETCH(QString, expected);
        try {
            kb::readRows<kb::KbNode>(std::string_view(text.constData(), std::size_t(text.size())));
            QFAIL("no error");
        } catch (const kb::JsonParseError &error) {
            QCOMPARE(QString("json"), expected);
            QVERIFY(QString::fromUtf8(error.what()).startsWith("invalid JSON: "));
        } catch (const kb::RowParseError &error) {
            QCOMPARE(error.column(), expected);
        }
    }

    void readRowsOfEmptyListIsEmpty() {
        QVERIFY(kb::readRows<kb::ResearchRequest>(std::string_view("[]")).isEmpty());
    }

    // Texts that repeat are shared among the records of one answer; texts that only look alike (same
    // length, same first and last bytes) must still each come out as written.
    void readRowsKeepsLookalikeTextsApart() {
        const QStringList types{"category-0-of-the-plan",
                                "category-1-of-the-plan",
                                "category-2-of-the-plan",
                                "short",
                                "shorT",
                                "",
                                "ünïcødé-typé-with-mòre-bytes-than-chars"};
        Json rows = Json::array();
        for (int i = 0; i < 3000; ++i) {
            const QString type = types[(i * 5 + i / 7) % types.size()];
            rows.push_back({{"id", QString::number(i).toStdString()},
                            {"kb_id", "k"},
                            {"parent_id", types[(i * 3) % types.size()].toStdString()},
                            {"type", type.toStdString()},
                            {"label", "L"}});
        }
        const QByteArray text = kb::toJsonBytes(rows);
        const QList<kb::KbNode> nodes =
            kb::readRows<kb::KbNode>(std::string_view(text.constData(), std::size_t(text.size())));
        QCOMPARE(nodes.size(), 3000);
        for (int i = 0; i < 3000; ++i) {
            QCOMPARE(nodes[i].type, types[(i * 5 + i / 7) % types.size()]);
            QCOMPARE(nodes[i].parentId, std::optional<QString>(types[(i * 3) % types.size()]));
        }
    }

    // Object columns read from an answer are kept as compact text and become general values when first
    // looked at: nothing of them may change on the way.
    void objectColumnsSurviveTheAnswer_data() {
        QTest::addColumn<QString>("sections");
        QTest::addColumn<QString>("expected"); // compact JSON text of the column as the record shows it

        QTest::newRow("key order kept") << "{'b':1,'a':2,'c':{'z':1,'y':2}}"
                                        << "{'b':1,'a':2,'c':{'z':1,'y':2}}";
        QTest::newRow("fraction stays a fraction") << "{'build':4.0,'half':0.5}"
                                                   << "{'build':4.0,'half':0.5}";
        QTest::newRow("large integers exact") << "{'u':18446744073709551615,'i':-9223372036854775808}"
                                              << "{'u':18446744073709551615,'i':-9223372036854775808}";
        QTest::newRow("escapes decoded and rewritten")
            << "{'q':'say \\'hi\\'\\n\\u00e9\\ud83d\\ude00','k\\u0041':true}"
            << "{'q':'say \\'hi\\'\\n\u00e9\U0001F600','kA':true}";
        QTest::newRow("repeated key keeps its last value in the first place") << "{'a':1,'b':2,'a':3}"
                                                                              << "{'a':3,'b':2}";
        QTest::newRow("empty and nested empties") << "{'x':{},'y':[],'z':null}"
                                                  << "{'x':{},'y':[],'z':null}";
        QTest::newRow("empty object") << "{}"
                                      << "{}";
        QTest::newRow("not an object reads as empty") << "[1,2]"
                                                      << "{}";
    }

    void objectColumnsSurviveTheAnswer() {
        QFETCH(QString, sections);
        QFETCH(QString, expected);
        const auto quoted = [](QString text) { return text.replace(QLatin1Char('\''), QLatin1Char('"')); };
        const QByteArray text =
            quoted("[{'id':'n','kb_id':'k','type':'t','label':'L','sections':" + sections +
                   "},{'id':'m','kb_id':'k','type':'t','label':'M'}]")
                .toUtf8();
        const QList<kb::KbNode> nodes =
            kb::readRows<kb::KbNode>(std::string_view(text.constData(), std::size_t(text.size())));
        QCOMPARE(nodes.size(), 2);
        const kb::KbNode copy = nodes[0]; // copies share the column
        QCOMPARE(QString::fromUtf8(kb::toJsonBytes(*copy.sections)), quoted(expected));
        QCOMPARE(&*copy.sections, &*nodes[0].sections);
        QCOMPARE(QString::fromUtf8(kb::toJsonBytes(*nodes[1].sections)), QString("{}"));
    }

    void timestamps_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDateTime>("expected"); // invalid means absent

        const QTimeZone utc = QTimeZone::utc();
        const QDateTime five(QDate(2024, 5, 1), QTime(5, 0), utc);
        QTest::newRow("Z") << "2024-05-01T05:00:00Z" << five;
        QTest::newRow("backend micros") << "2024-05-01T05:00:00.123456+00:00" << five.addMSecs(123);
        QTest::newRow("millis Z") << "2024-05-01T05:00:00.5Z" << five.addMSecs(500);
        QTest::newRow("offset") << "2024-05-01T07:00:00+02:00" << five;
        QTest::newRow("space separator") << "2024-05-01 05:00:00+00:00" << five;
        QTest::newRow("no zone is local")
            << "2024-05-01T05:00:00" << QDateTime(QDate(2024, 5, 1), QTime(5, 0), Qt::LocalTime);
        QTest::newRow("date alone is local midnight")
            << "2024-05-01" << QDateTime(QDate(2024, 5, 1), QTime(0, 0), Qt::LocalTime);
        QTest::newRow("words") << "tomorrow" << QDateTime();
        QTest::newRow("empty") << "" << QDateTime();
        QTest::newRow("month 13") << "2024-13-01T05:00:00Z" << QDateTime();
        QTest::newRow("trailing junk") << "2024-05-01T05:00:00Zjunk" << QDateTime();
    }

    void timestamps() {
        QFETCH(QString, text);
        QFETCH(QDateTime, expected);
        const auto time = kb::readTimestamp(Json(text.toStdString()));
        if (!expected.isValid()) {
            QVERIFY2(!time, qPrintable(time ? time->toString(Qt::ISODateWithMs) : QString()));
            return;
        }
        QVERIFY(time);
        QCOMPARE(time->toMSecsSinceEpoch(), expected.toMSecsSinceEpoch());
    }

    // The backend's forms are read without QDateTime's parser; every form must read as QDateTime reads it.
    void timestampsReadAsQtReadsThem_data() {
        QTest::addColumn<QString>("text");
        for (const char *text : {"2024-05-01T05:00:00Z",
                                 "2024-05-01T05:00:00.1Z",
                                 "2024-05-01T05:00:00.12Z",
                                 "2024-05-01T05:00:00.123Z",
                                 "2024-05-01T05:00:00.1234Z",
                                 "2024-05-01T05:00:00.1235Z",
                                 "2024-05-01T05:00:00.123456+00:00",
                                 "2024-05-01T05:00:00.1234567+00:00",
                                 "2024-05-01T05:00:00.123456789+00:00",
                                 "2024-05-01T05:00:00.1234567891+00:00",
                                 "2024-05-01T05:00:59.9994Z",
                                 "2024-05-01T05:00:59.9995Z",
                                 "2024-05-01T23:59:59.999999Z",
                                 "2024-05-01T05:00:00.Z",
                                 "2024-05-01T05:00:00-07:30",
                                 "2024-05-01T05:00:00+14:00",
                                 "2024-05-01T05:00:00+15:00",
                                 "2024-05-01T05:00:00-00:00",
                                 "2024-05-01T05:00:00+0200",
                                 "2024-05-01T05:00:00+02",
                                 "2024-05-01 05:00:00Z",
                                 "2024-05-01t05:00:00Z",
                                 "2024-05-01T05:00:00z",
                                 "2024-02-29T12:00:00Z",
                                 "2023-02-29T12:00:00Z",
                                 "2024-04-31T12:00:00Z",
                                 "1970-01-01T00:00:00Z",
                                 "1969-12-31T23:59:59.5Z",
                                 "0999-01-01T00:00:00Z",
                                 "9999-12-31T23:59:59Z",
                                 "2024-05-01T24:00:00Z",
                                 "2024-05-01T23:60:00Z",
                                 "2024-05-01T23:59:60Z",
                                 "2024-5-01T05:00:00Z",
                                 "2024-05-01T05:00Z",
                                 "2024-05-01T05:00:00+02:00junk",
                                 " 2024-05-01T05:00:00Z",
                                 "2024-05-01T05:00:00+02:00 "}) {
            QTest::newRow(text) << QString::fromLatin1(text);
        }
    }

    void timestampsReadAsQtReadsThem() {
        QFETCH(QString, text);
        const QDateTime qt = QDateTime::fromString(text, Qt::ISODateWithMs);
        const std::optional<QDateTime> ours = kb::readTimestamp(Json(text.toStdString()));
        QCOMPARE(ours.has_value(), qt.isValid());
        if (ours) {
            QCOMPARE(ours->toMSecsSinceEpoch(), qt.toMSecsSinceEpoch());
            QCOMPARE(ours->offsetFromUtc(), qt.offsetFromUtc());
        }
    }

    void childrenIndexOrdersSiblings_data() {
        QTest::addColumn<QString>("nodes"); // label:ord:parent, parent "-" for the top level
        QTest::addColumn<QString>("parent");
        QTest::addColumn<QString>("expected");

        QTest::newRow("ord then label") << "b:1:-,a:1:-,z:0:-"
                                        << "-"
                                        << "z,a,b";
        QTest::newRow("upper case first") << "apple:0:-,Banana:0:-,cherry:0:-,Apple:0:-"
                                          << "-"
                                          << "Apple,Banana,apple,cherry";
        // Siblings are told apart by their first eight code units before the rest is read.
        QTest::newRow("same first eight, apart later")
            << "Sphagnum mosses:0:-,Sphagnum fuscum:0:-,Sphagnum:0:-,Sphagnu:0:-"
            << "-"
            << "Sphagnu,Sphagnum,Sphagnum fuscum,Sphagnum mosses";
        QTest::newRow("code units beyond ASCII")
            << QString::fromUtf8("zeta:0:-,\u00e9clair:0:-,Zeta:0:-,\u00e9:0:-") << "-"
            << QString::fromUtf8("Zeta,zeta,\u00e9,\u00e9clair");
        QTest::newRow("negative ord first") << "a:0:p,b:-1:p"
                                            << "p"
                                            << "b,a";
        QTest::newRow("groups by parent") << "x:0:p,y:0:q,w:1:p,v:0:-"
                                          << "p"
                                          << "x,w";
        QTest::newRow("orphans keep their list") << "x:0:-,y:0:gone"
                                                 << "gone"
                                                 << "y";
    }

    void childrenIndexOrdersSiblings() {
        QFETCH(QString, nodes);
        QFETCH(QString, parent);
        QFETCH(QString, expected);

        QList<kb::KbNode> list;
        for (const QString &spec : nodes.split(QLatin1Char(','))) {
            const QStringList parts = spec.split(QLatin1Char(':'));
            kb::KbNode node;
            node.id = QStringLiteral("id-") + parts[0];
            node.label = parts[0];
            node.ord = parts[1].toLongLong();
            if (parts[2] != "-")
                node.parentId = parts[2];
            list.append(node);
        }
        const kb::NodeChildren index = kb::childrenIndex(list);
        const auto key = parent == "-" ? std::optional<QString>() : std::optional<QString>(parent);
        QVERIFY(index.contains(key));
        QStringList labels;
        for (const kb::KbNode *node : index.of(key))
            labels.append(node->label);
        QCOMPARE(labels.join(QLatin1Char(',')), expected);
    }

    void childrenIndexPlacesEveryNodeOnce() {
        QList<kb::KbNode> nodes;
        for (int i = 0; i < 500; ++i) {
            kb::KbNode node;
            node.id = QString::number(i);
            node.label = QString(QChar(u'a' + (i * 7) % 26));
            node.ord = (i * 13) % 4;
            if (i % 9)
                node.parentId = QString::number((i * 31) % 40);
            nodes.append(node);
        }
        const kb::NodeChildren index = kb::childrenIndex(nodes);
        QSet<QString> seen;
        for (qsizetype g = 0; g < index.size(); ++g) {
            const auto [parent, children] = index.group(g);
            QCOMPARE(index.of(parent).data(), children.data());
            for (std::size_t i = 0; i < children.size(); ++i) {
                QCOMPARE(children[i]->parentId, parent);
                QVERIFY(!seen.contains(children[i]->id));
                seen.insert(children[i]->id);
                if (i > 0) {
                    const kb::KbNode &before = *children[i - 1];
                    QVERIFY(before.ord < children[i]->ord ||
                            (before.ord == children[i]->ord && before.label <= children[i]->label));
                }
            }
        }
        QCOMPARE(seen.size(), nodes.size());
    }

    void childrenIndexKeepsEmptyTextApartFromTopLevel() {
        kb::KbNode top;
        top.label = "top";
        kb::KbNode underEmpty;
        underEmpty.label = "under empty id";
        underEmpty.parentId = QString("");
        const QList<kb::KbNode> nodes{top, underEmpty};
        const auto index = kb::childrenIndex(nodes);
        QCOMPARE(index.of(std::nullopt).size(), 1u);
        QCOMPARE(index.of(std::nullopt).front()->label, QString("top"));
        QCOMPARE(index.of(QString("")).front()->label, QString("under empty id"));
        QVERIFY(index.of(QString("nobody")).empty());
    }

    void planChildrenKeepPlanOrder() {
        const auto request = kb::ResearchRequest::fromJson(
            json("{'id':'r','kb_id':'k','topic':'t','status':'planning','plan':{'nodes':["
                 "{'key':'root','label':'Root'},{'key':'z','label':'Z','parent':'root'},"
                 "{'key':1,'label':'One'},{'key':'a','label':'A','parent':'root'},"
                 "{'key':'c','label':'C','parent':1}]}}"));
        const kb::PlanNodeChildren index = kb::planChildren(request.plan);
        auto labels = [&index](const std::optional<QString> &key) {
            QStringList result;
            for (const kb::PlanNode &node : index.at(key))
                result.append(node.label);
            return result.join(QLatin1Char(','));
        };
        QCOMPARE(index.size(), size_t(3));
        QCOMPARE(labels(std::nullopt), QString("Root,One"));
        QCOMPARE(labels(QString("root")), QString("Z,A"));
        QCOMPARE(labels(QString("1")), QString("C"));
    }
};

QTEST_GUILESS_MAIN(TestModels)
#include "tst_models.moc"
