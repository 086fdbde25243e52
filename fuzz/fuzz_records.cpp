// The record readers for the rows of every table. A REST answer read in one pass (readRows) and the
// same rows read one by one from the general JSON value (fromJson) give the same records or the same
// failure; and a timestamp a record holds, written out, reads back as the same instant.

#include "app/data/models.h"
#include "fuzzcheck.h"

using namespace kb;

namespace {

QString show(const std::optional<QDateTime> &time) {
    return time ? time->toString(Qt::ISODateWithMs) + u'@' + QString::number(time->offsetFromUtc())
                : QStringLiteral("-");
}
QString show(const std::optional<QString> &text) {
    return text ? u'"' + *text + u'"' : QStringLiteral("-");
}
QString show(const SharedJson &object) {
    return QString::fromUtf8(toJsonBytes(*object));
}
QString show(const std::optional<SharedJson> &object) {
    return object ? show(*object) : QStringLiteral("-");
}
QString show(const PlanNode &node) {
    return QStringList{node.key, node.label, show(node.parent), node.type, node.headings.join(u'|')}.join(
        u',');
}
QString show(const std::optional<ResearchProgress> &progress) {
    if (!progress)
        return QStringLiteral("-");
    return QStringList{progress->step,
                       progress->text,
                       QString::number(progress->done),
                       QString::number(progress->total),
                       show(progress->etaAt),
                       show(progress->updatedAt)}
        .join(u',');
}

QString show(const Kb &kb) {
    return QStringList{kb.id, kb.name, show(kb.createdAt)}.join(u';');
}
QString show(const KbNode &node) {
    return QStringList{node.id,    show(node.parentId), node.type,           node.label,
                       node.scope, node.status,         show(node.sections), QString::number(node.ord)}
        .join(u';');
}
QString show(const Agent &agent) {
    return QStringList{agent.id,           agent.kind,      agent.name, show(agent.deviceId),
                       show(agent.config), agent.subtitle()}
        .join(u';');
}
QString show(const Device &device) {
    return QStringList{device.id, device.name, device.platform, show(device.lastSeen)}.join(u';');
}
QString show(const DeviceCommand &command) {
    return QStringList{command.id, command.kind, command.status, show(command.result),
                       show(command.createdAt)}
        .join(u';');
}
QString show(const ResearchRequest &request) {
    QStringList plan;
    for (const PlanNode &node : request.plan)
        plan.append(show(node));
    return QStringList{request.id,           request.topic,          request.mode,
                       request.status,       request.runner,         plan.join(u'/'),
                       show(request.reason), show(request.progress), show(request.updatedAt)}
        .join(u';');
}

void checkTimestamp(const std::optional<QDateTime> &time) {
    if (!time)
        return;
    KB_FUZZ_CHECK(time->isValid(), show(time));
    const std::string written = time->toString(Qt::ISODateWithMs).toStdString();
    const std::optional<QDateTime> reread = readTimestamp(std::string_view(written));
    KB_FUZZ_CHECK(reread && *reread == *time, show(time) + QStringLiteral(" -> ") + show(reread));
}
void checkTimestamps(const Kb &kb) {
    checkTimestamp(kb.createdAt);
}
void checkTimestamps(const KbNode &) {}
void checkTimestamps(const Agent &) {}
void checkTimestamps(const Device &device) {
    checkTimestamp(device.lastSeen);
}
void checkTimestamps(const DeviceCommand &command) {
    checkTimestamp(command.createdAt);
}
void checkTimestamps(const ResearchRequest &request) {
    checkTimestamp(request.updatedAt);
    if (request.progress) {
        checkTimestamp(request.progress->etaAt);
        checkTimestamp(request.progress->updatedAt);
    }
}

// What reading gave: the records, or which kind of failure.
template <typename Read> QString outcome(Read read) {
    try {
        QStringList shown;
        for (const auto &record : read()) {
            checkTimestamps(record);
            shown.append(show(record));
        }
        return shown.join(u'\n');
    } catch (const RowParseError &error) {
        return QStringLiteral("row error in ") + error.column();
    } catch (const JsonParseError &) {
        return QStringLiteral("malformed JSON");
    }
}

template <typename Record> void compareReaders(std::string_view text, const Json *document) {
    const QString inOnePass = outcome([&] { return readRows<Record>(text); });
    if (!document || !document->is_array())
        return;
    const QString oneByOne = outcome([&] {
        QList<Record> records;
        for (const Json &row : *document)
            records.append(Record::fromJson(row));
        return records;
    });
    // Only where both JSON parsers took the text: their limits (number range, depth) differ.
    if (inOnePass != QLatin1String("malformed JSON"))
        KB_FUZZ_CHECK(inOnePass == oneByOne, inOnePass + QStringLiteral("\n---- one by one:\n") + oneByOne);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text = kb::fuzz::view(data, size);
    std::optional<Json> document;
    try {
        document = parseJson(text);
    } catch (const JsonParseError &) {
    }
    const Json *parsed = document ? &*document : nullptr;
    compareReaders<Kb>(text, parsed);
    compareReaders<KbNode>(text, parsed);
    compareReaders<Agent>(text, parsed);
    compareReaders<Device>(text, parsed);
    compareReaders<DeviceCommand>(text, parsed);
    compareReaders<ResearchRequest>(text, parsed);
    if (parsed && parsed->is_array()) {
        try {
            const QList<KbNode> nodes = readRows<KbNode>(text);
            const NodeChildren children = childrenIndex(nodes);
            qsizetype placed = 0;
            for (qsizetype at = 0; at < children.size(); ++at) {
                const NodeChildren::Group group = children.group(at);
                const NodeChildren::Children list = group.children;
                placed += qsizetype(list.size());
                for (std::size_t i = 0; i < list.size(); ++i) {
                    const KbNode &b = *list[i];
                    KB_FUZZ_CHECK(b.parentId == group.parentId, show(b));
                    if (i == 0)
                        continue;
                    const KbNode &a = *list[i - 1];
                    KB_FUZZ_CHECK(a.ord < b.ord || (a.ord == b.ord && !(b.label < a.label)),
                                  show(a) + QStringLiteral(" / ") + show(b));
                }
            }
            KB_FUZZ_CHECK(placed == nodes.size(), QString::number(placed));
        } catch (const std::exception &) {
        }
    }
    return 0;
}
