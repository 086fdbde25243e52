#pragma once

// The records read from backend rows. Each is a plain value built once, by fromJson from one row or by
// readRows straight from the text of a REST answer, and never changed. Object columns stay kb::Json
// (shared, see SharedJson) so that the row's key order is kept for display.

#include "json/json.h"
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kb {

// The value of an object column, shared by all copies of its record: records are copied into lists and
// trees freely and never changed, so their objects are not copied with them. An object read from a REST
// answer is kept as its compact JSON text and becomes a kb::Json only when it is first looked at: a
// knowledge base of 100,000 nodes is read and freed without building 100,000 general objects.
class SharedJson {
public:
    // An empty object.
    SharedJson();
    explicit SharedJson(Json value);
    // The compact JSON text of an object, as read from a row.
    static SharedJson fromText(std::string_view objectText);

    const Json &operator*() const;
    const Json *operator->() const { return &**this; }

private:
    struct Storage;
    explicit SharedJson(std::shared_ptr<const Storage> storage) : _storage(std::move(storage)) {}
    std::shared_ptr<const Storage> _storage;
};

// A row (or sub-document) that does not have the shape the system relies on. The message names the
// column, so a corrupted row can be found in the log.
class RowParseError : public std::runtime_error {
public:
    RowParseError(const QString &column, const QString &problem);
    const QString &column() const { return _column; }

private:
    QString _column;
};

struct Kb {
    QString id;
    QString name;
    std::optional<QDateTime> createdAt;

    static Kb fromJson(const Json &row);
};

struct KbNode {
    QString id;
    std::optional<QString> parentId;
    QString type;
    QString label;
    QString scope;
    QString status;
    SharedJson sections;
    qint64 ord = 0;

    static KbNode fromJson(const Json &row);
};

struct Agent {
    QString id;
    QString kind;
    QString name;
    std::optional<QString> deviceId;
    SharedJson config;

    static Agent fromJson(const Json &row);
    bool isLocal() const { return kind == QLatin1String("local"); }
    // "folder (agent)" for a local agent, the url for any other kind.
    QString subtitle() const;
};

struct Device {
    QString id;
    QString name;
    QString platform;
    std::optional<QDateTime> lastSeen;

    static Device fromJson(const Json &row);
};

struct DeviceCommand {
    QString id; // the screens follow each command's row by it
    QString kind;
    QString status;
    std::optional<SharedJson> result;
    std::optional<QDateTime> createdAt;

    static DeviceCommand fromJson(const Json &row);
};

struct PlanNode {
    QString key;
    QString label;
    std::optional<QString> parent;
    QString type;
    QList<QString> headings;

    static PlanNode fromJson(const Json &object);
};

struct ResearchProgress {
    QString step;
    QString text;
    qint64 done = 0;
    qint64 total = 0;
    std::optional<QDateTime> etaAt;
    std::optional<QDateTime> updatedAt;

    static ResearchProgress fromJson(const Json &object);
};

struct ResearchRequest {
    QString id;
    QString topic;
    QString mode;
    QString status;
    QString runner;
    QList<PlanNode> plan;
    std::optional<QString> reason;
    std::optional<ResearchProgress> progress;
    std::optional<QDateTime> updatedAt;

    static ResearchRequest fromJson(const Json &row);
    bool awaitingApproval() const { return status == QLatin1String("awaiting_approval"); }
};

// Reads a REST answer, the JSON text of a list of rows, straight into records by the rules of fromJson.
// Throws JsonParseError for malformed text, RowParseError for an answer that is not a list (column
// "rows") and for the first row that fails. Defined for Kb, KbNode, Agent, Device, DeviceCommand and
// ResearchRequest.
template <typename Record> QList<Record> readRows(std::string_view rowsText);

// Reads a JSON timestamp leniently: ISO-8601 date or date-time, with or without fraction and zone
// (no zone means local time). Anything else is absent; a timestamp never fails a row.
std::optional<QDateTime> readTimestamp(const Json &value);
std::optional<QDateTime> readTimestamp(std::string_view text);

// Children of each parent id, std::nullopt being the top level. Lists are sorted by ord, then by label
// in character-code order (upper case before lower case). The index holds pointers into the list it was
// built from and copies no node, so that a tree of 100,000 nodes is indexed without touching each node's
// texts twice: that list must outlive the index unchanged (a copy of the QList kept beside it is enough,
// since copies share their nodes).
class NodeChildren {
public:
    using Children = std::span<const KbNode *const>;
    struct Group {
        const std::optional<QString> &parentId;
        Children children;
    };

    // The children of a parent id (std::nullopt: the top level); empty for one that has none.
    Children of(const std::optional<QString> &parentId) const;
    Children of(QStringView parentId) const;
    Children of(const QString &parentId) const { return of(QStringView(parentId)); }
    // Whether some node names this parent (std::nullopt: whether some node is at the top level).
    bool contains(const std::optional<QString> &parentId) const { return !of(parentId).empty(); }
    // The parents that have children, the top level being one of them, in the order they first appear.
    qsizetype size() const { return qsizetype(_groups.size()); }
    Group group(qsizetype at) const;

private:
    friend NodeChildren childrenIndex(const QList<KbNode> &nodes);
    struct Span {
        const std::optional<QString> *parentId;
        qsizetype first;
        qsizetype last;
    };
    Children _span(qsizetype group) const;

    std::vector<const KbNode *> _children; // group after group
    std::vector<Span> _groups;
    QHash<QStringView, qsizetype> _groupOfParent; // views into the nodes' parent ids
    qsizetype _topGroup = -1;
};
NodeChildren childrenIndex(const QList<KbNode> &nodes);
// The index would point into a list that is gone at the end of the statement.
NodeChildren childrenIndex(QList<KbNode> &&nodes) = delete;

// Children of each parent key, std::nullopt being the top level, in plan order.
using PlanNodeChildren = std::unordered_map<std::optional<QString>, QList<PlanNode>>;
PlanNodeChildren planChildren(const QList<PlanNode> &nodes);

} // namespace kb
