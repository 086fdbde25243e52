#include "worker/researchplan.h"

#include <QHash>
#include <QSet>
#include <QUuid>

namespace kb::worker {
namespace {

// A key or parent: a text, or an integer number as its digits.
std::optional<QString> keyText(const Json &value) {
    if (value.is_string())
        return toQString(value.get<std::string>()).trimmed();
    if (value.is_number_integer())
        return jsonText(value);
    return std::nullopt;
}

QString nodeName(int index, const QString &label) {
    return label.isEmpty() ? QStringLiteral("node %1").arg(index + 1)
                           : QStringLiteral("node %1 (%2)").arg(index + 1).arg(quoted(label));
}

// Reads one node object; the error names the node by its position and label.
QString readNode(const Json &entry, int index, PlannedNode *node) {
    if (!entry.is_object())
        return QStringLiteral("node %1 is not an object").arg(index + 1);
    const Json label = entry.value("label", Json());
    if (label.is_string())
        node->label = toQString(label.get<std::string>()).trimmed();
    if (node->label.isEmpty())
        return QStringLiteral("node %1 has no label").arg(index + 1);
    if (node->label.size() > maxLabelLength)
        return QStringLiteral("%1 has a label longer than %2 characters")
            .arg(nodeName(index, node->label))
            .arg(maxLabelLength);
    const std::optional<QString> key = keyText(entry.value("key", Json()));
    if (!key || key->isEmpty())
        return QStringLiteral("%1 has no key").arg(nodeName(index, node->label));
    node->key = *key;
    const Json parent = entry.value("parent", Json());
    if (!parent.is_null()) {
        const std::optional<QString> parentKey = keyText(parent);
        if (!parentKey)
            return QStringLiteral("%1 has a parent that is not a key").arg(nodeName(index, node->label));
        if (!parentKey->isEmpty())
            node->parent = *parentKey;
    }
    const Json type = entry.value("type", Json());
    if (!type.is_null() && !type.is_string())
        return QStringLiteral("%1 has a type that is not text").arg(nodeName(index, node->label));
    node->type = type.is_string() ? toQString(type.get<std::string>()).trimmed() : QString();
    if (node->type.isEmpty())
        node->type = QStringLiteral("class");
    const Json scope = entry.value("scope", Json());
    node->scope = scope.is_string() ? toQString(scope.get<std::string>()).trimmed() : QString();
    node->existing = entry.value("existing", Json()) == Json(true);

    const Json headings = entry.value("headings", Json());
    if (!headings.is_null() && !headings.is_array())
        return QStringLiteral("%1 has headings that are not a list").arg(nodeName(index, node->label));
    QSet<QString> seen;
    for (const Json &heading : headings.is_array() ? headings : Json::array()) {
        const QString text =
            heading.is_string() ? toQString(heading.get<std::string>()).trimmed() : QString();
        if (text.isEmpty())
            return QStringLiteral("%1 has an empty heading").arg(nodeName(index, node->label));
        if (seen.contains(text))
            return QStringLiteral("%1 has the heading %2 twice")
                .arg(nodeName(index, node->label), quoted(text));
        seen.insert(text);
        node->headings << text;
    }
    if (!node->existing && node->headings.isEmpty())
        return QStringLiteral("%1 has no section headings").arg(nodeName(index, node->label));
    if (node->headings.size() > maxHeadingsPerNode)
        return QStringLiteral("%1 has more than %2 headings")
            .arg(nodeName(index, node->label))
            .arg(maxHeadingsPerNode);
    return {};
}

// Keys unique, parents present, no cycles, depth bounded.
QString checkTree(const QList<PlannedNode> &nodes) {
    QHash<QString, int> byKey;
    for (int i = 0; i < nodes.size(); ++i) {
        if (byKey.contains(nodes[i].key))
            return QStringLiteral("the key %1 is used twice").arg(quoted(nodes[i].key));
        byKey.insert(nodes[i].key, i);
    }
    for (int i = 0; i < nodes.size(); ++i) {
        const PlannedNode &node = nodes[i];
        if (node.parent && !byKey.contains(*node.parent))
            return QStringLiteral("%1 names a parent %2 that is not in the plan")
                .arg(nodeName(i, node.label), quoted(*node.parent));
        int depth = 0;
        for (std::optional<QString> up = node.parent; up; up = nodes[byKey.value(*up)].parent) {
            if (*up == node.key)
                return QStringLiteral("%1 is its own ancestor").arg(nodeName(i, node.label));
            if (++depth > maxPlanDepth)
                return QStringLiteral("the plan is deeper than %1 levels").arg(maxPlanDepth);
        }
    }
    return {};
}

PlanRead readNodes(const Json &nodes, bool allowExisting) {
    PlanRead read;
    if (!nodes.is_array()) {
        read.error = QStringLiteral("the plan has no list of nodes");
        return read;
    }
    if (nodes.empty()) {
        read.error = QStringLiteral("the plan has no nodes");
        return read;
    }
    if (nodes.size() > size_t(maxPlanNodes) + (allowExisting ? 1 : 0)) {
        read.error =
            QStringLiteral("the plan has %1 nodes, more than %2").arg(nodes.size()).arg(maxPlanNodes);
        return read;
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
        PlannedNode node;
        read.error = readNode(nodes[i], int(i), &node);
        if (!read.error.isEmpty())
            return read;
        if (node.existing && !allowExisting) {
            read.error = QStringLiteral("%1 claims to exist already").arg(nodeName(int(i), node.label));
            return read;
        }
        read.nodes << node;
    }
    read.error = checkTree(read.nodes);
    return read;
}

Json nodeJson(const PlannedNode &node) {
    Json out = Json::object();
    out["key"] = toStdString(node.key);
    out["parent"] = node.parent ? Json(toStdString(*node.parent)) : Json();
    out["label"] = toStdString(node.label);
    out["type"] = toStdString(node.type);
    out["scope"] = toStdString(node.scope);
    Json headings = Json::array();
    for (const QString &heading : node.headings)
        headings.push_back(toStdString(heading));
    out["headings"] = headings;
    if (node.existing)
        out["existing"] = true;
    return out;
}

// Drops a Markdown code fence around a JSON answer (```json … ```).
QString withoutFence(QString text) {
    text = text.trimmed();
    if (!text.startsWith(QStringLiteral("```")))
        return text;
    const qsizetype firstLineEnd = text.indexOf('\n');
    const qsizetype closing = text.lastIndexOf(QStringLiteral("```"));
    if (firstLineEnd < 0 || closing <= firstLineEnd)
        return text;
    return text.mid(firstLineEnd + 1, closing - firstLineEnd - 1).trimmed();
}

} // namespace

QString quoted(const QString &text) {
    return QStringLiteral("\u201c%1\u201d").arg(text.size() > 80 ? text.left(79) + QChar(0x2026) : text);
}

PlanRead readProposedNodes(const Json &nodes) {
    return readNodes(nodes, false);
}

Json planDocument(const QList<PlannedNode> &nodes, const std::optional<AnchorNode> &anchor) {
    Json list = Json::array();
    if (anchor) {
        PlannedNode existing;
        existing.key = anchor->id;
        existing.label = anchor->label;
        existing.type = anchor->type;
        existing.existing = true;
        list.push_back(nodeJson(existing));
    }
    for (PlannedNode node : nodes) {
        if (anchor && !node.parent)
            node.parent = anchor->id;
        list.push_back(nodeJson(node));
    }
    Json plan = Json::object();
    plan["nodes"] = list;
    return plan;
}

PlanRead readPlanDocument(const Json &plan, const std::optional<QString> &anchorId) {
    PlanRead read = readNodes(plan.is_object() ? plan.value("nodes", Json()) : Json(), anchorId.has_value());
    if (!read.ok())
        return read;
    for (int i = 0; i < read.nodes.size(); ++i) {
        const PlannedNode &node = read.nodes[i];
        if (node.existing && node.key != *anchorId) {
            read.error = QStringLiteral("%1 is not the node the plan was to be placed under")
                             .arg(nodeName(i, node.label));
            break;
        }
        if (anchorId && !node.existing && !node.parent) {
            read.error =
                QStringLiteral("%1 is not placed under the chosen node").arg(nodeName(i, node.label));
            break;
        }
    }
    if (read.ok() && nodesToResearch(read.nodes).isEmpty())
        read.error = QStringLiteral("the plan has no nodes");
    return read;
}

QList<PlannedNode> nodesToResearch(const QList<PlannedNode> &plan) {
    QList<PlannedNode> nodes;
    for (const PlannedNode &node : plan) {
        if (!node.existing)
            nodes << node;
    }
    return nodes;
}

QString nodeIdFor(const QString &requestId, const QString &key) {
    return QUuid::createUuidV5(QUuid::fromString(requestId), key.toUtf8()).toString(QUuid::WithoutBraces);
}

Json treeRows(const QString &requestId, const QList<PlannedNode> &plan, const Json &staged) {
    QSet<QString> existingKeys;
    for (const PlannedNode &node : plan) {
        if (node.existing)
            existingKeys.insert(node.key);
    }
    // Position among siblings in plan order.
    QHash<QString, int> ordOf;
    QHash<QString, int> siblings; // parent key (empty: top) -> nodes counted so far
    const QList<PlannedNode> nodes = nodesToResearch(plan);
    for (const PlannedNode &node : nodes)
        ordOf.insert(node.key, siblings[node.parent.value_or(QString())]++);
    // Parents before children: repeat passes over the plan, each taking the nodes whose parent is done.
    QList<PlannedNode> pending = nodes;
    QSet<QString> written = existingKeys;
    Json rows = Json::array();
    while (!pending.isEmpty()) {
        QList<PlannedNode> later;
        for (const PlannedNode &node : pending) {
            if (node.parent && !written.contains(*node.parent)) {
                later << node;
                continue;
            }
            Json row = Json::object();
            row["id"] = toStdString(nodeIdFor(requestId, node.key));
            if (!node.parent)
                row["parent_id"] = Json();
            else if (existingKeys.contains(*node.parent))
                row["parent_id"] = toStdString(*node.parent);
            else
                row["parent_id"] = toStdString(nodeIdFor(requestId, *node.parent));
            row["type"] = toStdString(node.type);
            row["label"] = toStdString(node.label);
            row["scope"] = toStdString(node.scope);
            const std::string key = toStdString(node.key);
            row["sections"] = staged.is_object() && staged.contains(key) ? staged[key] : Json::object();
            row["ord"] = ordOf.value(node.key);
            row["top"] = !node.parent || existingKeys.contains(*node.parent);
            rows.push_back(row);
            written.insert(node.key);
        }
        if (later.size() == pending.size())
            break; // unreachable for a checked plan: a parent outside the plan
        pending = later;
    }
    return rows;
}

AgentAnswer readAgentAnswer(const QString &commandStatus, const Json &result) {
    AgentAnswer answer;
    const Json object = result.is_object() ? result : Json::object();
    if (commandStatus == QStringLiteral("failed")) {
        const Json error = object.value("error", Json());
        answer.error = error.is_null() ? QStringLiteral("the task failed without an error text")
                                       : jsonText(error).trimmed();
        return answer;
    }
    const Json stdoutText = object.value("stdout", Json());
    if (!stdoutText.is_string()) {
        answer.error = QStringLiteral("the task finished without output");
        return answer;
    }
    Json envelope;
    try {
        envelope = parseJson(QByteArray::fromStdString(stdoutText.get<std::string>()));
    } catch (const JsonParseError &) {
        answer.error = QStringLiteral("the agent's output is not JSON");
        return answer;
    }
    if (!envelope.is_object()) {
        answer.error = QStringLiteral("the agent's output is not a JSON object");
        return answer;
    }
    const bool isEnvelope = envelope.contains("type") && envelope.contains("is_error");
    if (!isEnvelope) {
        answer.value = envelope; // an agent that printed the answer itself
        return answer;
    }
    const Json text = envelope.value("result", Json());
    if (envelope.value("is_error", Json()) == Json(true)) {
        answer.error = text.is_string() && !text.get<std::string>().empty()
                           ? jsonText(text).trimmed()
                           : QStringLiteral("the agent reported an error");
        return answer;
    }
    const Json structured = envelope.value("structured_output", Json());
    if (structured.is_object()) {
        answer.value = structured;
        return answer;
    }
    if (text.is_string()) {
        try {
            const Json parsed = parseJson(withoutFence(jsonText(text)).toUtf8());
            if (parsed.is_object()) {
                answer.value = parsed;
                return answer;
            }
        } catch (const JsonParseError &) {
        }
    }
    answer.error = QStringLiteral("the agent's answer does not hold the JSON it was asked for");
    return answer;
}

SectionsRead sectionsFromAnswer(const Json &answer, const QStringList &headings) {
    SectionsRead read;
    // The answer's sections as (heading, body) pairs, in its order: a list of {heading, body} objects, or
    // an object from heading to body.
    QList<std::pair<QString, Json>> given;
    const Json sections = answer.is_object() ? answer.value("sections", Json()) : Json();
    if (sections.is_array()) {
        for (const Json &entry : sections) {
            if (!entry.is_object() || !entry.value("heading", Json()).is_string())
                continue;
            given.append({jsonText(entry["heading"]).trimmed(), entry.value("body", Json(""))});
        }
    } else if (sections.is_object()) {
        for (auto it = sections.begin(); it != sections.end(); ++it)
            given.append({toQString(it.key()).trimmed(), it.value()});
    }
    if (given.isEmpty()) {
        read.error = QStringLiteral("the agent's answer holds no sections");
        return read;
    }
    auto bodyText = [](const Json &body) {
        return body.is_string() ? body : Json(toStdString(jsonText(body)));
    };
    for (const QString &heading : headings) {
        Json body = "";
        for (const auto &[givenHeading, givenBody] : given) {
            if (givenHeading.compare(heading, Qt::CaseInsensitive) == 0) {
                body = bodyText(givenBody);
                break;
            }
        }
        read.sections[toStdString(heading)] = body;
    }
    for (const auto &[givenHeading, givenBody] : given) {
        const std::string key = toStdString(givenHeading);
        bool planned = false;
        for (const QString &heading : headings)
            planned = planned || heading.compare(givenHeading, Qt::CaseInsensitive) == 0;
        if (!planned && !givenHeading.isEmpty() && !read.sections.contains(key))
            read.sections[key] = bodyText(givenBody);
    }
    return read;
}

} // namespace kb::worker
