#include "worker/demoresearch.h"

namespace kb::worker {
namespace {

PlannedNode node(const QString &key, const std::optional<QString> &parent, const QString &label,
                 const QString &type, const QString &scope, const QStringList &headings) {
    PlannedNode node;
    node.key = key;
    node.parent = parent;
    node.label = label;
    node.type = type;
    node.scope = scope;
    node.headings = headings;
    return node;
}

// A topic shown inside a label: one line, at most 80 characters.
QString shortTopic(const QString &topic) {
    const QString line = topic.simplified();
    return line.size() > 80 ? line.left(79) + QChar(0x2026) : line;
}

} // namespace

QList<PlannedNode> demoPlan(const QString &topic) {
    const QString t = shortTopic(topic);
    const QStringList overview{QStringLiteral("Summary"), QStringLiteral("Key facts"),
                               QStringLiteral("Sources")};
    const QStringList detail{QStringLiteral("Summary"), QStringLiteral("Details")};
    return {
        node("topic", std::nullopt, t, QStringLiteral("topic"), QStringLiteral("An overview of %1.").arg(t),
             overview),
        node("background", "topic", QStringLiteral("Background"), QStringLiteral("section"),
             QStringLiteral("Where %1 comes from and how it developed.").arg(t), detail),
        node("ideas", "topic", QStringLiteral("Key ideas"), QStringLiteral("concept"),
             QStringLiteral("The ideas that %1 rests on.").arg(t), detail),
        node("terms", "ideas", QStringLiteral("Terms and definitions"), QStringLiteral("concept"),
             QStringLiteral("The words used when talking about %1.").arg(t), {QStringLiteral("Definitions")}),
        node("misconceptions", "ideas", QStringLiteral("Common misconceptions"), QStringLiteral("concept"),
             QStringLiteral("What people often get wrong about %1.").arg(t), detail),
        node("uses", "topic", QStringLiteral("Uses and examples"), QStringLiteral("section"),
             QStringLiteral("Where %1 shows up in practice.").arg(t), {QStringLiteral("Examples")}),
        node("questions", "topic", QStringLiteral("Open questions"), QStringLiteral("section"),
             QStringLiteral("What is still unsettled about %1.").arg(t), {QStringLiteral("Open questions")}),
    };
}

Json demoSections(const QString &topic, const PlannedNode &node) {
    const QString about =
        node.scope.isEmpty()
            ? QStringLiteral("It is part of the topic \u201c%1\u201d.").arg(shortTopic(topic))
            : node.scope;
    Json sections = Json::object();
    for (const QString &heading : node.headings) {
        const QString body =
            QStringLiteral("Demo content: the local backend's research worker wrote this without "
                           "researching anything. A real run would write \u201c%1\u201d for "
                           "\u201c%2\u201d here. %3")
                .arg(heading, node.label, about);
        sections[toStdString(heading)] = toStdString(body);
    }
    return sections;
}

} // namespace kb::worker
