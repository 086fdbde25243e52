/*
 * Turns backend rows, already parsed as JSON, into the plain records, and groups flat node lists
 * by parent. Each fromJson wraps its row in a RowReader and takes the columns one after the other.
 * Required text that is absent or of another type throws RowParseError; optional text and numbers
 * have a default when absent or null but still throw on another type, while unreadable timestamps
 * and object columns are treated as absent or empty. A reader only refers to its row, so the
 * records take copies of what they keep. childrenIndex and planChildren work on finished records
 * and parse nothing.
 */
#include "app/data/models.h"

#include <QHash>
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kb {

// The two-argument arg() fills both places in one pass, so a "%1" inside the column or the problem
// is left as it is.
RowParseError::RowParseError(const QString &column, const QString &problem)
    : std::runtime_error(QStringLiteral("column \"%1\": %2").arg(column, problem).toStdString()),
      _column(column) {}

// A default value points at one empty object shared by the whole process, so it can be searched
// like any other object and costs no JSON allocation.
SharedJson::SharedJson() {
    static const auto emptyObject = std::make_shared<const Json>(Json::object());
    _value = emptyObject;
}

namespace {

// Names the JSON type for error messages; whole numbers and fractions both read as "number".
QString kindOf(const Json &value) {
    return QString::fromLatin1(value.type_name());
}

// Reads the columns of one row (or sub-document) by the ways of reading of the schema. A value that is
// not an object reads as an empty object, so its required columns fail.
class RowReader {
public:
    // A plan node's reader names its columns "plan.nodes[<planIndex>].<key>".
    explicit RowReader(const Json &row, int planIndex = -1) : _row(row), _planIndex(planIndex) {}

    // Returns a pointer into the row, or nullptr when the key is absent. A JSON null is present
    // and comes back as a pointer, so callers test for it themselves.
    const Json *find(const char *key) const {
        if (!_row.is_object())
            return nullptr;
        const auto it = _row.find(key);
        return it == _row.end() ? nullptr : &*it;
    }

    // Built only for an error: rows are read far more often than they fail.
    QString column(const char *key) const {
        if (_planIndex < 0)
            return QLatin1String(key);
        // With index 2 and key "label" this gives "plan.nodes[2].label".
        return QStringLiteral("plan.nodes[%1].%2").arg(_planIndex).arg(QLatin1String(key));
    }

    // An empty string passes. An absent key is reported as missing, a JSON null as "expected text,
    // found null".
    QString requiredText(const char *key) const {
        const Json *value = find(key);
        if (!value)
            throw RowParseError(column(key), QStringLiteral("missing text"));
        if (!value->is_string())
            throw RowParseError(column(key), QStringLiteral("expected text, found %1").arg(kindOf(*value)));
        return toQString(value->get_ref<const std::string &>());
    }

    // Absent and null both give nullopt; a value of any other type than text still throws.
    std::optional<QString> optionalText(const char *key) const {
        const Json *value = find(key);
        if (!value || value->is_null())
            return std::nullopt;
        if (!value->is_string())
            throw RowParseError(column(key), QStringLiteral("expected text, found %1").arg(kindOf(*value)));
        return toQString(value->get_ref<const std::string &>());
    }

    // The fallback replaces only an absent or null value; an empty string in the row stays empty.
    QString optionalText(const char *key, const QString &fallback) const {
        return optionalText(key).value_or(fallback);
    }

    // A fraction is cut toward zero; values beyond the 64-bit range are clamped.
    qint64 integer(const char *key) const {
        const Json *value = find(key);
        if (!value || value->is_null())
            return 0;
        // The unsigned test must come first: is_number_integer() is also true for unsigned
        // numbers, and a value above the qint64 range would then be converted without the clamp.
        if (value->is_number_unsigned()) {
            const auto number = value->get<std::uint64_t>();
            return number > std::uint64_t(std::numeric_limits<qint64>::max())
                       ? std::numeric_limits<qint64>::max()
                       : qint64(number);
        }
        if (value->is_number_integer())
            return value->get<std::int64_t>();
        if (value->is_number_float()) {
            const double number = std::trunc(value->get<double>());
            // As a double this literal rounds up to 2^63, the first value that no longer fits,
            // hence >=. Both limits are tested before the cast because converting an out-of-range
            // double is undefined. Within the range, -2.7 becomes -2.
            if (number >= 9223372036854775807.0)
                return std::numeric_limits<qint64>::max();
            if (number <= -9223372036854775808.0)
                return std::numeric_limits<qint64>::min();
            return qint64(number);
        }
        // Text is not converted: "3" in quotes fails here, as do booleans, lists and objects.
        throw RowParseError(column(key), QStringLiteral("expected a number, found %1").arg(kindOf(*value)));
    }

    std::optional<QDateTime> timestamp(const char *key) const {
        const Json *value = find(key);
        return value ? readTimestamp(*value) : std::nullopt;
    }

    // Copies the sub-document, so the record does not depend on the row afterwards. Anything but
    // an object reads as the shared empty object, without an error.
    SharedJson object(const char *key) const {
        const Json *value = find(key);
        return value && value->is_object() ? SharedJson(*value) : SharedJson();
    }

    // Unlike object(), this keeps an empty object apart from a missing one.
    std::optional<SharedJson> objectOrAbsent(const char *key) const {
        const Json *value = find(key);
        if (value && value->is_object())
            return SharedJson(*value);
        return std::nullopt;
    }

private:
    // Held by reference: the row must outlive the reader and every pointer that find() returns.
    const Json &_row;
    int _planIndex;
};

// Plan keys, parents and headings may be any JSON value; they are kept in their text form.
QString textForm(const Json &value) {
    return jsonText(value);
}

// Gives an empty string for a missing or null entry, so callers can join the parts without testing
// them.
QString nonNullText(const Json &config, const char *key) {
    const auto it = config.find(key);
    return it == config.end() || it->is_null() ? QString() : textForm(*it);
}

// Shared by readPlan, which passes the position in the list, and PlanNode::fromJson, which passes
// -1. The index only serves the column names in errors.
PlanNode readPlanNode(const Json &object, int planIndex) {
    const RowReader reader(object, planIndex);
    PlanNode node;
    const Json *key = reader.find("key");
    // A missing key does not fail the node; it gets the text "null", and several such nodes share
    // that key.
    node.key = key ? textForm(*key) : QStringLiteral("null");
    node.label = reader.requiredText("label");
    // An absent or null parent leaves node.parent empty, which planChildren files under the top
    // level.
    const Json *parent = reader.find("parent");
    if (parent && !parent->is_null())
        node.parent = textForm(*parent);
    node.type = reader.optionalText("type", QStringLiteral("class"));
    // The value is not kept; the call is here for its check, which throws when scope is neither
    // text nor null.
    reader.optionalText("scope");
    if (const Json *headings = reader.find("headings"); headings && !headings->is_null()) {
        if (!headings->is_array())
            throw RowParseError(reader.column("headings"),
                                QStringLiteral("expected a list, found %1").arg(kindOf(*headings)));
        node.headings.reserve(qsizetype(headings->size()));
        for (const Json &heading : *headings)
            node.headings.append(textForm(heading));
    }
    return node;
}

// A missing or non-object plan and missing or null nodes mean an empty plan. Nodes that are not a
// list, or a single unreadable node, throw and so fail the whole request.
QList<PlanNode> readPlan(const RowReader &row) {
    QList<PlanNode> plan;
    const Json *document = row.find("plan");
    if (!document || !document->is_object())
        return plan;
    const auto nodes = document->find("nodes");
    if (nodes == document->end() || nodes->is_null())
        return plan;
    if (!nodes->is_array())
        throw RowParseError(QStringLiteral("plan.nodes"),
                            QStringLiteral("expected a list, found %1").arg(kindOf(*nodes)));
    plan.reserve(qsizetype(nodes->size()));
    // Counts from zero over all elements, so the index in an error is the position in the JSON
    // list.
    int index = 0;
    for (const Json &element : *nodes) {
        // A non-object element reads as an empty object and fails on its missing label.
        plan.append(readPlanNode(element, index++));
    }
    return plan;
}

} // namespace

// Only text is read; a number is not taken as seconds since the epoch.
std::optional<QDateTime> readTimestamp(const Json &value) {
    if (!value.is_string())
        return std::nullopt;
    const QDateTime time =
        QDateTime::fromString(toQString(value.get_ref<const std::string &>()), Qt::ISODateWithMs);
    if (!time.isValid())
        return std::nullopt;
    return time;
}

// Reading stops at the first bad column: a row with neither id nor name reports only id.
Kb Kb::fromJson(const Json &row) {
    const RowReader reader(row);
    Kb kb;
    kb.id = reader.requiredText("id");
    kb.name = reader.requiredText("name");
    kb.createdAt = reader.timestamp("created_at");
    return kb;
}

KbNode KbNode::fromJson(const Json &row) {
    const RowReader reader(row);
    KbNode node;
    node.id = reader.requiredText("id");
    // Checked but not kept: a row without kb_id is rejected.
    reader.requiredText("kb_id");
    node.parentId = reader.optionalText("parent_id");
    node.type = reader.requiredText("type");
    node.label = reader.requiredText("label");
    node.scope = reader.optionalText("scope", QString(""));
    // A node without a status counts as approved.
    node.status = reader.optionalText("status", QStringLiteral("approved"));
    node.sections = reader.object("sections");
    // A missing ord becomes 0, so such nodes are ordered among themselves by label in
    // childrenIndex.
    node.ord = reader.integer("ord");
    return node;
}

Agent Agent::fromJson(const Json &row) {
    const RowReader reader(row);
    Agent agent;
    agent.id = reader.requiredText("id");
    agent.kind = reader.requiredText("kind");
    agent.name = reader.requiredText("name");
    agent.deviceId = reader.optionalText("device_id");
    // A config that is not an object becomes an empty one, which lets subtitle() search it without
    // a type test.
    agent.config = reader.object("config");
    return agent;
}

// Missing entries leave their place empty: a local agent with neither folder nor agent gives "
// ()".
QString Agent::subtitle() const {
    if (isLocal())
        return nonNullText(*config, "folder") + QStringLiteral(" (") + nonNullText(*config, "agent") +
               QLatin1Char(')');
    return nonNullText(*config, "url");
}

Device Device::fromJson(const Json &row) {
    const RowReader reader(row);
    Device device;
    device.id = reader.requiredText("id");
    device.name = reader.requiredText("name");
    device.platform = reader.requiredText("platform");
    device.lastSeen = reader.timestamp("last_seen");
    return device;
}

DeviceCommand DeviceCommand::fromJson(const Json &row) {
    const RowReader reader(row);
    DeviceCommand command;
    // Both ids are checked for presence and type only; the record does not carry them.
    reader.requiredText("id");
    reader.requiredText("device_id");
    command.kind = reader.requiredText("kind");
    command.status = reader.requiredText("status");
    command.result = reader.objectOrAbsent("result");
    command.createdAt = reader.timestamp("created_at");
    return command;
}

// The index -1 makes errors name the bare column, such as "label", since there is no list
// position.
PlanNode PlanNode::fromJson(const Json &object) {
    return readPlanNode(object, -1);
}

// No column is required, so an empty object gives blank texts and zero counts. A text or number of
// the wrong type still throws, which ResearchRequest::fromJson catches.
ResearchProgress ResearchProgress::fromJson(const Json &object) {
    const RowReader reader(object);
    ResearchProgress progress;
    progress.step = reader.optionalText("step", QString(""));
    progress.text = reader.optionalText("text", QString(""));
    progress.done = reader.integer("done");
    progress.total = reader.integer("total");
    progress.etaAt = reader.timestamp("eta_at");
    progress.updatedAt = reader.timestamp("updated_at");
    return progress;
}

ResearchRequest ResearchRequest::fromJson(const Json &row) {
    const RowReader reader(row);
    ResearchRequest request;
    // Read outside the try block below: a broken plan rejects the request, whereas broken progress
    // is only dropped.
    request.plan = readPlan(reader);
    request.id = reader.requiredText("id");
    reader.requiredText("kb_id");
    request.topic = reader.requiredText("topic");
    request.mode = reader.optionalText("mode", QStringLiteral("zero"));
    request.status = reader.requiredText("status");
    request.reason = reader.optionalText("reason");
    // Matches startResearch, which leaves the runner out of the row unless it is "device".
    request.runner = reader.optionalText("runner", QStringLiteral("cloud"));
    if (const Json *progress = reader.find("progress"); progress && progress->is_object()) {
        // The worker's progress report is advisory: one that cannot be read is dropped rather than
        // keeping the whole research list from loading.
        try {
            request.progress = ResearchProgress::fromJson(*progress);
        } catch (const RowParseError &) {
            request.progress = std::nullopt;
        }
    }
    request.updatedAt = reader.timestamp("updated_at");
    return request;
}

// Only parents that occur get an entry, so a leaf is not in the index. A node whose parent is not
// in the list stays under that parent's id and is not moved to the top level.
NodeChildren childrenIndex(const QList<KbNode> &nodes) {
    // Number the parents, lay the positions out group by group and sort each group, so that every node is
    // copied exactly once and every list is allocated once.
    constexpr qsizetype noGroup = -1;
    // The top level has its own variable because the hash is keyed by plain text; a parent id that
    // is an empty string thus stays apart from no parent.
    qsizetype topGroup = noGroup;
    QHash<QString, qsizetype> groupOfParent;
    // Points into nodes, which must stay unchanged until the index is built. Groups are numbered
    // in the order their parents first appear.
    std::vector<const std::optional<QString> *> groupKeys;
    std::vector<qsizetype> groupOfNode(std::size_t(nodes.size()));
    for (qsizetype i = 0; i < nodes.size(); ++i) {
        const std::optional<QString> &parent = nodes[i].parentId;
        qsizetype group = parent ? groupOfParent.value(*parent, noGroup) : topGroup;
        if (group == noGroup) {
            group = qsizetype(groupKeys.size());
            groupKeys.push_back(&parent);
            if (parent)
                groupOfParent.insert(*parent, group);
            else
                topGroup = group;
        }
        groupOfNode[std::size_t(i)] = group;
    }

    // Counts are stored one slot further on, so that the running sum turns them into start
    // positions. For parents none, A, none, A, B the groups are 0, 1, 0, 1, 2, the counts {0, 2,
    // 2, 1} and the starts {0, 2, 4, 5}; the last entry is the node count.
    std::vector<qsizetype> groupStart(groupKeys.size() + 1, 0);
    for (const qsizetype group : groupOfNode)
        ++groupStart[std::size_t(group) + 1];
    for (std::size_t g = 1; g < groupStart.size(); ++g)
        groupStart[g] += groupStart[g - 1];
    std::vector<qsizetype> positions(std::size_t(nodes.size()));
    // A separate copy moves forward while filling, because groupStart is needed again for the
    // group limits. In the example positions becomes {0, 2, 1, 3, 4}.
    std::vector<qsizetype> fill(groupStart.begin(), groupStart.end() - 1);
    for (qsizetype i = 0; i < nodes.size(); ++i)
        positions[std::size_t(fill[std::size_t(groupOfNode[std::size_t(i)])]++)] = i;

    // Compares nodes through their positions, so sorting moves numbers and not records. Siblings
    // equal in both ord and label have no fixed order, as std::sort is not stable.
    const auto siblingOrder = [&nodes](qsizetype a, qsizetype b) {
        const KbNode &left = nodes[a];
        const KbNode &right = nodes[b];
        if (left.ord != right.ord)
            return left.ord < right.ord;
        return left.label < right.label;
    };
    NodeChildren index;
    index.reserve(groupKeys.size());
    for (std::size_t g = 0; g < groupKeys.size(); ++g) {
        const auto first = positions.begin() + groupStart[g];
        const auto last = positions.begin() + groupStart[g + 1];
        std::sort(first, last, siblingOrder);
        QList<KbNode> children;
        children.reserve(last - first);
        for (auto position = first; position != last; ++position)
            children.append(nodes[*position]);
        // Each key occurs once in groupKeys, so emplace cannot meet an existing entry and drop a
        // list.
        index.emplace(*groupKeys[g], std::move(children));
    }
    return index;
}

// The first child of a parent creates its list, and appending keeps the plan order; nothing is
// sorted.
PlanNodeChildren planChildren(const QList<PlanNode> &nodes) {
    PlanNodeChildren index;
    for (const PlanNode &node : nodes)
        index[node.parent].append(node);
    return index;
}

} // namespace kb
