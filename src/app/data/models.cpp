#include "app/data/models.h"

#include "json/jsondocument.h"
#include <QHash>
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

namespace kb {

// The two-argument arg() fills both places in one pass, so a "%1" inside the column or the problem
// is left as it is.
RowParseError::RowParseError(const QString &column, const QString &problem)
    : std::runtime_error(QStringLiteral("column \"%1\": %2").arg(column, problem).toStdString()),
      _column(column) {}

struct SharedJson::Storage {
    mutable std::string text; // the object's JSON text until it is read
    mutable std::once_flag read;
    mutable Json value;
};

SharedJson::SharedJson() {
    static const std::shared_ptr<const Storage> emptyObject = SharedJson(Json::object())._storage;
    _storage = emptyObject;
}

SharedJson::SharedJson(Json value) {
    auto storage = std::make_shared<Storage>();
    std::call_once(storage->read, [&] { storage->value = std::move(value); });
    _storage = std::move(storage);
}

SharedJson SharedJson::fromText(std::string_view objectText) {
    if (objectText == "{}")
        return SharedJson();
    auto storage = std::make_shared<Storage>();
    storage->text.assign(objectText);
    return SharedJson(std::shared_ptr<const Storage>(std::move(storage)));
}

const Json &SharedJson::operator*() const {
    const Storage &storage = *_storage;
    std::call_once(storage.read, [&storage] {
        storage.value = parseJson(storage.text);
        std::string().swap(storage.text);
    });
    return storage.value;
}

namespace {

using Element = simdjson::dom::element;
using simdjson::dom::element_type;

QString toText(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}

std::uint64_t load64(const char *bytes) {
    std::uint64_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// Equality of short texts (column names, repeated values) without a call to memcmp for each.
inline bool sameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    std::size_t i = 0;
    for (; i + 8 <= a.size(); i += 8) {
        if (load64(a.data() + i) != load64(b.data() + i))
            return false;
    }
    for (; i < a.size(); ++i) {
        if (a[i] != b[i])
            return false;
    }
    return true;
}

// Texts that repeat from row to row (statuses, kinds, plan keys and types, parent ids) are made once per
// read and shared by the records, so that the records of a large answer are made and freed with far fewer
// allocations. A small table that forgets: a text whose slot another text took is simply made again.
class SharedTexts {
public:
    // A table for reading about this many rows; none makes every text anew (a single row gains
    // nothing from sharing).
    explicit SharedTexts(std::size_t rows) {
        if (rows > 1)
            _slots.resize(std::clamp<std::size_t>(std::bit_ceil(rows), minSlots, maxSlots));
    }

    QString get(std::string_view utf8) {
        if (_slots.empty() || utf8.size() > maxLength)
            return toText(utf8);
        Slot &slot = _slots[hash(utf8) & (_slots.size() - 1)];
        if (!sameText(slot.utf8, utf8)) {
            slot.utf8 = utf8;
            slot.text = toText(utf8);
        }
        return slot.text;
    }

private:
    static constexpr std::size_t maxLength = 48;
    static constexpr std::size_t minSlots = 1024;
    static constexpr std::size_t maxSlots = 1 << 16;

    // The length and the first and last eight bytes are enough to tell apart the texts that repeat. Every
    // byte of them must reach the low bits the table uses: texts that differ only in their middle bytes
    // ("node-1041", "node-1042") are common, and a product's low bits see only the factor's low bytes.
    static std::size_t hash(std::string_view utf8) {
        std::uint64_t head = 0;
        std::uint64_t tail = 0;
        const std::size_t size = utf8.size();
        if (size >= 8) {
            head = load64(utf8.data());
            tail = load64(utf8.data() + size - 8);
        } else {
            std::memcpy(&head, utf8.data(), size);
        }
        std::uint64_t value = head ^ std::rotl(tail, 29) ^ (std::uint64_t(size) << 56);
        value ^= value >> 31;
        value *= 0x9e3779b97f4a7c15ull;
        value ^= value >> 29;
        value *= 0xc2b2ae3d27d4eb4full;
        return std::size_t(value ^ (value >> 32));
    }

    struct Slot {
        std::string_view utf8; // points into the document being read, which outlives this table
        QString text;
    };
    std::vector<Slot> _slots;
};

// Whether a text is read as given or looked up among the texts that repeat.
enum class Repeats { rarely, often };

const char *kindOf(Element value) {
    switch (value.type()) {
    case element_type::OBJECT:
        return "object";
    case element_type::ARRAY:
        return "array";
    case element_type::STRING:
        return "string";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE:
        return "number";
    case element_type::BOOL:
        return "boolean";
    case element_type::NULL_VALUE:
        break;
    }
    return "null";
}

// The text form of any JSON value (plan keys, parents and headings may be any value).
QString textForm(Element value, SharedTexts &texts) {
    switch (value.type()) {
    case element_type::STRING:
        return texts.get(std::string_view(value));
    case element_type::INT64:
        return QString::number(std::int64_t(value));
    case element_type::UINT64:
        return QString::number(std::uint64_t(value));
    case element_type::BOOL:
        return bool(value) ? QStringLiteral("true") : QStringLiteral("false");
    case element_type::NULL_VALUE:
        return QStringLiteral("null");
    case element_type::DOUBLE:
    case element_type::OBJECT:
    case element_type::ARRAY:
        break;
    }
    return jsonText(toJson(value));
}

// The compact JSON text of an object, written as the general value writes it (a fraction keeps its ".0").
std::string_view compactText(Element object) {
    thread_local simdjson::internal::string_builder<> builder;
    builder.clear();
    builder.append(object);
    return builder.str();
}

// Reads the columns of one row (or sub-document) by the ways of reading of the schema. The columns that
// a record reads are found in one pass over the row's fields; a key that appears twice keeps its last
// value, as in the general JSON value. A value that is not an object has none of its columns, so its
// required columns fail.
template <std::size_t N> class RowReader {
public:
    using Columns = std::array<std::string_view, N>;

    // A plan node's reader names its columns "plan.nodes[<planIndex>].<key>".
    RowReader(Element row, const Columns &columns, SharedTexts &texts, int planIndex = -1)
        : _columns(columns), _texts(texts), _planIndex(planIndex) {
        simdjson::dom::object fields;
        if (row.get(fields))
            return;
        for (auto field : fields) {
            const std::string_view key = field.key;
            for (std::size_t i = 0; i < N; ++i) {
                if (sameText(key, columns[i])) {
                    _values[i] = field.value;
                    _found[i] = true;
                    break;
                }
            }
        }
    }

    const Element *find(std::string_view key) const {
        for (std::size_t i = 0; i < N; ++i) {
            // The same literal is usually one object, so most look-ups end at the address.
            if (_columns[i].data() == key.data() || sameText(_columns[i], key))
                return _found[i] ? &_values[i] : nullptr;
        }
        Q_ASSERT_X(false, "RowReader::find", "a column that was not asked for");
        return nullptr;
    }

    // Built only for an error: rows are read far more often than they fail.
    QString column(std::string_view key) const {
        const QString name = toText(key);
        if (_planIndex < 0)
            return name;
        return QStringLiteral("plan.nodes[%1].%2").arg(_planIndex).arg(name);
    }

    QString requiredText(std::string_view key, Repeats repeats = Repeats::rarely) const {
        const Element *value = find(key);
        if (!value)
            throw RowParseError(column(key), QStringLiteral("missing text"));
        return text(key, *value, repeats);
    }

    std::optional<QString> optionalText(std::string_view key, Repeats repeats = Repeats::rarely) const {
        const Element *value = find(key);
        if (!value || value->is_null())
            return std::nullopt;
        return text(key, *value, repeats);
    }

    QString optionalText(std::string_view key, const QString &fallback,
                         Repeats repeats = Repeats::rarely) const {
        const Element *value = find(key);
        if (!value || value->is_null())
            return fallback;
        return text(key, *value, repeats);
    }

    // Checks the column as required text without keeping it.
    void checkRequiredText(std::string_view key) const {
        const Element *value = find(key);
        if (!value)
            throw RowParseError(column(key), QStringLiteral("missing text"));
        if (!value->is_string())
            throw wrongKind(key, "text", *value);
    }

    // Checks the column as optional text without keeping it.
    void checkOptionalText(std::string_view key) const {
        const Element *value = find(key);
        if (value && !value->is_null() && !value->is_string())
            throw wrongKind(key, "text", *value);
    }

    // A fraction is cut toward zero; values beyond the 64-bit range are clamped.
    qint64 integer(std::string_view key) const {
        const Element *value = find(key);
        if (!value)
            return 0;
        switch (value->type()) {
        case element_type::NULL_VALUE:
            return 0;
        case element_type::INT64:
            return std::int64_t(*value);
        case element_type::UINT64: {
            const std::uint64_t number(*value);
            return number > std::uint64_t(std::numeric_limits<qint64>::max())
                       ? std::numeric_limits<qint64>::max()
                       : qint64(number);
        }
        case element_type::DOUBLE: {
            const double number = std::trunc(double(*value));
            if (number >= 9223372036854775807.0)
                return std::numeric_limits<qint64>::max();
            if (number <= -9223372036854775808.0)
                return std::numeric_limits<qint64>::min();
            return qint64(number);
        }
        default:
            throw wrongKind(key, "a number", *value);
        }
    }

    std::optional<QDateTime> timestamp(std::string_view key) const {
        const Element *value = find(key);
        if (!value || !value->is_string())
            return std::nullopt;
        return readTimestamp(std::string_view(*value));
    }

    SharedJson object(std::string_view key) const {
        const Element *value = find(key);
        return value && value->is_object() ? SharedJson::fromText(compactText(*value)) : SharedJson();
    }

    std::optional<SharedJson> objectOrAbsent(std::string_view key) const {
        const Element *value = find(key);
        if (value && value->is_object())
            return SharedJson::fromText(compactText(*value));
        return std::nullopt;
    }

    SharedTexts &texts() const { return _texts; }

    RowParseError wrongKind(std::string_view key, const char *expected, Element value) const {
        return RowParseError(column(key), QStringLiteral("expected %1, found %2")
                                              .arg(QLatin1String(expected), QLatin1String(kindOf(value))));
    }

private:
    QString text(std::string_view key, Element value, Repeats repeats) const {
        std::string_view utf8;
        if (value.get(utf8))
            throw wrongKind(key, "text", value);
        return repeats == Repeats::often ? _texts.get(utf8) : toText(utf8);
    }

    const Columns &_columns;
    SharedTexts &_texts;
    int _planIndex;
    std::array<Element, N> _values{};
    std::array<bool, N> _found{};
};

template <typename Record> Record readRecord(Element row, SharedTexts &texts);

PlanNode readPlanNode(Element object, SharedTexts &texts, int planIndex) {
    static constexpr std::array<std::string_view, 6> columns{"key",  "label", "parent",
                                                             "type", "scope", "headings"};
    const RowReader reader(object, columns, texts, planIndex);
    PlanNode node;
    const Element *key = reader.find("key");
    node.key = key ? textForm(*key, texts) : QStringLiteral("null");
    node.label = reader.requiredText("label");
    const Element *parent = reader.find("parent");
    if (parent && !parent->is_null())
        node.parent = textForm(*parent, texts);
    node.type = reader.optionalText("type", QStringLiteral("class"), Repeats::often);
    reader.checkOptionalText("scope");
    if (const Element *headings = reader.find("headings"); headings && !headings->is_null()) {
        simdjson::dom::array list;
        if (headings->get(list))
            throw reader.wrongKind("headings", "a list", *headings);
        node.headings.reserve(qsizetype(list.size()));
        for (Element heading : list)
            node.headings.append(textForm(heading, texts));
    }
    return node;
}

QList<PlanNode> readPlan(const Element *document, SharedTexts &texts) {
    QList<PlanNode> plan;
    simdjson::dom::object fields;
    if (!document || document->get(fields))
        return plan;
    std::optional<Element> nodes;
    for (auto field : fields) {
        if (field.key == "nodes")
            nodes = field.value;
    }
    if (!nodes || nodes->is_null())
        return plan;
    simdjson::dom::array list;
    if (nodes->get(list)) {
        throw RowParseError(QStringLiteral("plan.nodes"),
                            QStringLiteral("expected a list, found %1").arg(QLatin1String(kindOf(*nodes))));
    }
    plan.reserve(qsizetype(list.size()));
    int index = 0;
    for (Element element : list) {
        // A non-object element reads as an empty object and fails on its missing label.
        plan.append(readPlanNode(element, texts, index++));
    }
    return plan;
}

ResearchProgress readProgress(Element object, SharedTexts &texts) {
    static constexpr std::array<std::string_view, 6> columns{"step",  "text",   "done",
                                                             "total", "eta_at", "updated_at"};
    const RowReader reader(object, columns, texts);
    ResearchProgress progress;
    progress.step = reader.optionalText("step", QString(""), Repeats::often);
    progress.text = reader.optionalText("text", QString(""));
    progress.done = reader.integer("done");
    progress.total = reader.integer("total");
    progress.etaAt = reader.timestamp("eta_at");
    progress.updatedAt = reader.timestamp("updated_at");
    return progress;
}

template <> Kb readRecord<Kb>(Element row, SharedTexts &texts) {
    static constexpr std::array<std::string_view, 3> columns{"id", "name", "created_at"};
    const RowReader reader(row, columns, texts);
    Kb kb;
    kb.id = reader.requiredText("id");
    kb.name = reader.requiredText("name");
    kb.createdAt = reader.timestamp("created_at");
    return kb;
}

template <> KbNode readRecord<KbNode>(Element row, SharedTexts &texts) {
    static constexpr std::array<std::string_view, 9> columns{"id",    "kb_id",  "parent_id", "type", "label",
                                                             "scope", "status", "sections",  "ord"};
    const RowReader reader(row, columns, texts);
    KbNode node;
    node.id = reader.requiredText("id");
    reader.checkRequiredText("kb_id");
    node.parentId = reader.optionalText("parent_id", Repeats::often);
    node.type = reader.requiredText("type", Repeats::often);
    node.label = reader.requiredText("label");
    node.scope = reader.optionalText("scope", QString(""));
    node.status = reader.optionalText("status", QStringLiteral("approved"), Repeats::often);
    node.sections = reader.object("sections");
    node.ord = reader.integer("ord");
    return node;
}

template <> Agent readRecord<Agent>(Element row, SharedTexts &texts) {
    static constexpr std::array<std::string_view, 5> columns{"id", "kind", "name", "device_id", "config"};
    const RowReader reader(row, columns, texts);
    Agent agent;
    agent.id = reader.requiredText("id");
    agent.kind = reader.requiredText("kind", Repeats::often);
    agent.name = reader.requiredText("name");
    agent.deviceId = reader.optionalText("device_id", Repeats::often);
    agent.config = reader.object("config");
    return agent;
}

template <> Device readRecord<Device>(Element row, SharedTexts &texts) {
    static constexpr std::array<std::string_view, 4> columns{"id", "name", "platform", "last_seen"};
    const RowReader reader(row, columns, texts);
    Device device;
    device.id = reader.requiredText("id");
    device.name = reader.requiredText("name");
    device.platform = reader.requiredText("platform", Repeats::often);
    device.lastSeen = reader.timestamp("last_seen");
    return device;
}

// The payload is an object column: reading it never fails and the record does not keep it.
template <> DeviceCommand readRecord<DeviceCommand>(Element row, SharedTexts &texts) {
    static constexpr std::array<std::string_view, 6> columns{"id",     "device_id", "kind",
                                                             "status", "result",    "created_at"};
    const RowReader reader(row, columns, texts);
    DeviceCommand command;
    command.id = reader.requiredText("id");
    reader.checkRequiredText("device_id");
    command.kind = reader.requiredText("kind", Repeats::often);
    command.status = reader.requiredText("status", Repeats::often);
    command.result = reader.objectOrAbsent("result");
    command.createdAt = reader.timestamp("created_at");
    return command;
}

// The columns in the order they are read; created_at is a timestamp that is not kept, and a timestamp
// never fails a row, so it is not looked at.
template <> ResearchRequest readRecord<ResearchRequest>(Element row, SharedTexts &texts) {
    static constexpr std::array<std::string_view, 10> columns{
        "plan", "id", "kb_id", "topic", "mode", "status", "reason", "runner", "progress", "updated_at"};
    const RowReader reader(row, columns, texts);
    ResearchRequest request;
    request.plan = readPlan(reader.find("plan"), texts);
    request.id = reader.requiredText("id");
    reader.checkRequiredText("kb_id");
    request.topic = reader.requiredText("topic");
    request.mode = reader.optionalText("mode", QStringLiteral("zero"), Repeats::often);
    request.status = reader.requiredText("status", Repeats::often);
    request.reason = reader.optionalText("reason");
    request.runner = reader.optionalText("runner", QStringLiteral("cloud"), Repeats::often);
    if (const Element *progress = reader.find("progress"); progress && progress->is_object()) {
        // The worker's progress report is advisory: one that cannot be read is dropped rather than
        // keeping the whole research list from loading.
        try {
            request.progress = readProgress(*progress, texts);
        } catch (const RowParseError &) {
            request.progress = std::nullopt;
        }
    }
    request.updatedAt = reader.timestamp("updated_at");
    return request;
}

// Reads one row given as a general value: it is written out and read like a row of a REST answer, so
// both ways follow the same rules.
template <typename Value, typename Read> Value readValue(const Json &value, Read read) {
    const QByteArray text = toJsonBytes(value);
    const JsonDocument document(text);
    SharedTexts texts(0);
    return read(document.root(), texts);
}

template <typename Record> Record readOne(const Json &row) {
    return readValue<Record>(
        row, [](Element root, SharedTexts &texts) { return readRecord<Record>(root, texts); });
}

// An ISO-8601 date-time in the forms the backend writes: "YYYY-MM-DD", "T" or a space, "hh:mm:ss", an
// optional fraction of up to nine digits, and "Z" or an offset "+hh:mm". Other forms are left to QDateTime.
struct ZonedTime {
    qint64 secondsSinceEpoch = 0;
    int micros = 0;        // the fraction's first six digits
    int offsetSeconds = 0; // east of UTC
};

std::optional<ZonedTime> readZonedTime(std::string_view text) {
    std::size_t at = 0;
    const auto digits = [&](std::size_t count, int &value) {
        if (at + count > text.size())
            return false;
        value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text[at + i];
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + (c - '0');
        }
        at += count;
        return true;
    };
    const auto literal = [&](char c) { return at < text.size() && text[at] == c ? (++at, true) : false; };
    int year, month, day, hour, minute, second;
    if (!digits(4, year) || !literal('-') || !digits(2, month) || !literal('-') || !digits(2, day))
        return std::nullopt;
    if (!(literal('T') || literal('t') || literal(' ')))
        return std::nullopt;
    if (!digits(2, hour) || !literal(':') || !digits(2, minute) || !literal(':') || !digits(2, second))
        return std::nullopt;
    if (year < 1000 || !QDate::isValid(year, month, day) || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    ZonedTime time;
    if (literal('.')) {
        std::size_t count = 0;
        int micros = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            if (count < 6)
                micros = micros * 10 + (text[at] - '0');
            ++count;
            ++at;
        }
        if (count == 0 || count > 9)
            return std::nullopt;
        for (std::size_t i = count; i < 6; ++i)
            micros *= 10;
        time.micros = micros;
    }
    if (!(literal('Z') || literal('z'))) {
        const bool east = literal('+');
        if (!east && !literal('-'))
            return std::nullopt;
        int offsetHours, offsetMinutes;
        if (!digits(2, offsetHours) || !literal(':') || !digits(2, offsetMinutes) || offsetHours > 14 ||
            offsetMinutes > 59)
            return std::nullopt;
        time.offsetSeconds = (east ? 1 : -1) * (offsetHours * 3600 + offsetMinutes * 60);
    }
    if (at != text.size())
        return std::nullopt;
    // Days from the civil date (proleptic Gregorian), after Howard Hinnant's algorithm.
    const int y = year - (month <= 2 ? 1 : 0);
    const int era = y / 400;
    const int yearOfEra = y - era * 400;
    const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    const qint64 days = qint64(era) * 146097 + dayOfEra - 719468;
    time.secondsSinceEpoch = days * 86400 + hour * 3600 + minute * 60 + second - time.offsetSeconds;
    return time;
}

} // namespace

std::optional<QDateTime> readTimestamp(std::string_view text) {
    if (const std::optional<ZonedTime> time = readZonedTime(text)) {
        // QDateTime rounds the fraction to the millisecond; an offset of zero is UTC.
        const qint64 msecs = time->secondsSinceEpoch * 1000 + (time->micros + 500) / 1000;
        if (time->offsetSeconds == 0)
            return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
        return QDateTime::fromMSecsSinceEpoch(msecs, Qt::OffsetFromUTC, time->offsetSeconds);
    }
    const QDateTime time = QDateTime::fromString(toText(text), Qt::ISODateWithMs);
    if (!time.isValid())
        return std::nullopt;
    return time;
}

std::optional<QDateTime> readTimestamp(const Json &value) {
    if (!value.is_string())
        return std::nullopt;
    return readTimestamp(std::string_view(value.get_ref<const std::string &>()));
}

template <typename Record> QList<Record> readRows(std::string_view rowsText) {
    const JsonDocument document(rowsText);
    simdjson::dom::array rows;
    if (document.root().get(rows))
        throw RowParseError(QStringLiteral("rows"), QStringLiteral("the service did not answer with a list"));
    SharedTexts texts(rows.size());
    QList<Record> records;
    records.reserve(qsizetype(rows.size()));
    for (Element row : rows)
        records.append(readRecord<Record>(row, texts));
    return records;
}

#define KB_READ_ROWS(Record) template QList<Record> readRows<Record>(std::string_view);
KB_READ_ROWS(Kb)
KB_READ_ROWS(KbNode)
KB_READ_ROWS(Agent)
KB_READ_ROWS(Device)
KB_READ_ROWS(DeviceCommand)
KB_READ_ROWS(ResearchRequest)
#undef KB_READ_ROWS

Kb Kb::fromJson(const Json &row) {
    return readOne<Kb>(row);
}

KbNode KbNode::fromJson(const Json &row) {
    return readOne<KbNode>(row);
}

Agent Agent::fromJson(const Json &row) {
    return readOne<Agent>(row);
}

QString Agent::subtitle() const {
    const auto text = [this](const char *key) {
        const auto it = config->find(key);
        return it == config->end() || it->is_null() ? QString() : jsonText(*it);
    };
    if (isLocal())
        return text("folder") + QStringLiteral(" (") + text("agent") + QLatin1Char(')');
    return text("url");
}

Device Device::fromJson(const Json &row) {
    return readOne<Device>(row);
}

DeviceCommand DeviceCommand::fromJson(const Json &row) {
    return readOne<DeviceCommand>(row);
}

PlanNode PlanNode::fromJson(const Json &object) {
    return readValue<PlanNode>(
        object, [](Element root, SharedTexts &texts) { return readPlanNode(root, texts, -1); });
}

ResearchProgress ResearchProgress::fromJson(const Json &object) {
    return readValue<ResearchProgress>(
        object, [](Element root, SharedTexts &texts) { return readProgress(root, texts); });
}

ResearchRequest ResearchRequest::fromJson(const Json &row) {
    return readOne<ResearchRequest>(row);
}

NodeChildren::Children NodeChildren::_span(qsizetype group) const {
    if (group < 0)
        return {};
    const Span &span = _groups[std::size_t(group)];
    return Children(_children.data() + span.first, std::size_t(span.last - span.first));
}

NodeChildren::Children NodeChildren::of(QStringView parentId) const {
    return _span(_groupOfParent.value(parentId, 0) - 1);
}

NodeChildren::Children NodeChildren::of(const std::optional<QString> &parentId) const {
    return parentId ? of(QStringView(*parentId)) : _span(_topGroup);
}

NodeChildren::Group NodeChildren::group(qsizetype at) const {
    return {*_groups[std::size_t(at)].parentId, _span(at)};
}

namespace {

// Groups by the address of a text: texts read from one answer that repeat share one copy (SharedTexts),
// so most parent ids are found without reading them. Same address and length is the same text; one text
// may have several addresses, so a miss only means "look at the text itself".
class GroupByAddress {
public:
    // The group stored for the text's address, or -1.
    qsizetype find(const QString &text) const {
        for (std::size_t at = _start(text.constData());; ++at) {
            const Slot &slot = _slots[at & (_slots.size() - 1)];
            if (slot.size < 0)
                return -1;
            if (slot.data == text.constData() && slot.size == text.size())
                return slot.group;
        }
    }
    void insert(const QString &text, qsizetype group) {
        if (2 * (_used + 1) > _slots.size())
            _grow();
        _place({text.constData(), text.size(), group});
        ++_used;
    }

private:
    struct Slot {
        const QChar *data = nullptr;
        qsizetype size = -1; // -1: free
        qsizetype group = 0;
    };
    std::size_t _start(const QChar *data) const {
        return std::size_t((std::uintptr_t(data) * 0x9e3779b97f4a7c15ull) >> 24);
    }
    void _place(const Slot &slot) {
        std::size_t at = _start(slot.data);
        while (_slots[at & (_slots.size() - 1)].size >= 0)
            ++at;
        _slots[at & (_slots.size() - 1)] = slot;
    }
    void _grow() {
        std::vector<Slot> old(_slots.size() * 2);
        old.swap(_slots);
        for (const Slot &slot : old) {
            if (slot.size >= 0)
                _place(slot);
        }
    }

    std::vector<Slot> _slots = std::vector<Slot>(1024);
    std::size_t _used = 0;
};

// A node's place among its siblings: ord, then the label's first eight UTF-16 code units as two numbers
// that compare as the text does (a shorter text is padded with zeros, which sort first). Built in one
// pass in list order, so that sorting reads no label unless two siblings agree on all of it.
struct SiblingKey {
    qint64 ord;
    std::uint64_t head;
    std::uint64_t tail;
    const KbNode *node;

    static std::uint64_t pack(const QString &text, qsizetype from) {
        std::uint64_t packed = 0;
        for (qsizetype i = from; i < from + 4; ++i)
            packed = (packed << 16) | (i < text.size() ? text[i].unicode() : 0u);
        return packed;
    }
    explicit SiblingKey(const KbNode *of = nullptr)
        : ord(of ? of->ord : 0), head(of ? pack(of->label, 0) : 0), tail(of ? pack(of->label, 4) : 0),
          node(of) {}

    bool operator<(const SiblingKey &other) const {
        if (ord != other.ord)
            return ord < other.ord;
        if (head != other.head)
            return head < other.head;
        if (tail != other.tail)
            return tail < other.tail;
        return node->label < other.node->label;
    }
};

} // namespace

NodeChildren childrenIndex(const QList<KbNode> &nodes) {
    // Number the parents, lay the nodes out group by group and sort each group; no node or text is copied.
    NodeChildren index;
    GroupByAddress byAddress;
    std::vector<qsizetype> groupOfNode(std::size_t(nodes.size()));
    for (qsizetype i = 0; i < nodes.size(); ++i) {
        const std::optional<QString> &parent = nodes[i].parentId;
        qsizetype group;
        if (!parent) {
            if (index._topGroup < 0) {
                index._topGroup = qsizetype(index._groups.size());
                index._groups.push_back({&parent, 0, 0});
            }
            group = index._topGroup;
        } else if (group = byAddress.find(*parent); group < 0) {
            // The hash holds the group's number plus one; a new entry holds 0.
            qsizetype &slot = index._groupOfParent[QStringView(*parent)];
            if (slot == 0) {
                slot = qsizetype(index._groups.size()) + 1;
                index._groups.push_back({&parent, 0, 0});
            }
            group = slot - 1;
            byAddress.insert(*parent, group);
        }
        groupOfNode[std::size_t(i)] = group;
        ++index._groups[std::size_t(group)].last;
    }

    // Sizes into spans, then every node's key into the next place of its group, sorted group by group.
    qsizetype start = 0;
    for (NodeChildren::Span &span : index._groups) {
        const qsizetype size = span.last;
        span.first = span.last = start;
        start += size;
    }
    std::vector<SiblingKey> keys(std::size_t(nodes.size()));
    for (qsizetype i = 0; i < nodes.size(); ++i)
        keys[std::size_t(index._groups[std::size_t(groupOfNode[std::size_t(i)])].last++)] =
            SiblingKey(&nodes[i]);
    for (const NodeChildren::Span &span : index._groups)
        std::sort(keys.begin() + span.first, keys.begin() + span.last);
    index._children.reserve(keys.size());
    for (const SiblingKey &key : keys)
        index._children.push_back(key.node);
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
