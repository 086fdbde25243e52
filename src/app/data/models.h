#pragma once

// The records read from backend rows. Each is a plain value built once by fromJson and never changed.
// Object columns stay kb::Json (shared, see SharedJson) so that the row's key order is kept for display.

#include "json/json.h"
#include <QDateTime>
#include <QList>
#include <QString>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_map>

namespace kb {

// The value of an object column, shared by all copies of its record: records are copied into lists and
// trees freely and never changed, so their objects are not copied with them.
class SharedJson {
public:
    SharedJson();
    explicit SharedJson(Json value) : _value(std::make_shared<const Json>(std::move(value))) {}

    const Json &operator*() const { return *_value; }
    const Json *operator->() const { return _value.get(); }

private:
    std::shared_ptr<const Json> _value;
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

// Reads a JSON timestamp leniently: ISO-8601 date or date-time, with or without fraction and zone
// (no zone means local time). Anything else is absent; a timestamp never fails a row.
std::optional<QDateTime> readTimestamp(const Json &value);

// Children of each parent id, std::nullopt being the top level. Lists are sorted by ord, then by label
// in character-code order (upper case before lower case).
using NodeChildren = std::unordered_map<std::optional<QString>, QList<KbNode>>;
NodeChildren childrenIndex(const QList<KbNode> &nodes);

// Children of each parent key, std::nullopt being the top level, in plan order.
using PlanNodeChildren = std::unordered_map<std::optional<QString>, QList<PlanNode>>;
PlanNodeChildren planChildren(const QList<PlanNode> &nodes);

} // namespace kb
