#include "worker/devicetasks.h"

namespace kb::worker {
namespace {

// Both schemas are what `claude --json-schema` validates the structured output against.
constexpr const char *planSchema = R"({"type":"object","properties":{"nodes":{"type":"array","minItems":1,)"
                                   R"("maxItems":200,"items":{"type":"object","properties":{)"
                                   R"("key":{"type":"string"},"parent":{"type":["string","null"]},)"
                                   R"("label":{"type":"string"},"type":{"type":"string"},)"
                                   R"("scope":{"type":"string"},"headings":{"type":"array","minItems":1,)"
                                   R"("items":{"type":"string"}}},"required":["key","parent","label","type",)"
                                   R"("scope","headings"]}}},"required":["nodes"]})";

constexpr const char *sectionsSchema =
    R"({"type":"object","properties":{"sections":{"type":"array",)"
    R"("items":{"type":"object","properties":{"heading":{"type":"string"},)"
    R"("body":{"type":"string"}},"required":["heading","body"]}}},)"
    R"("required":["sections"]})";

Json payload(const QString &agentId, const QString &prompt, const char *schema, int maxTurns,
             int timeoutSeconds) {
    Json out = Json::object();
    out["prompt"] = toStdString(prompt);
    out["agent_id"] = toStdString(agentId);
    out["schema"] = schema;
    out["max_turns"] = maxTurns;
    out["timeout_s"] = timeoutSeconds;
    return out;
}

} // namespace

Json planTaskPayload(const QString &agentId, const QString &topic, const std::optional<AnchorNode> &anchor,
                     int timeoutSeconds) {
    QString prompt = QStringLiteral(
        "Plan a knowledge base about the topic below. Break it into a tree of nodes: a few "
        "top-level nodes, with children where that helps. For every node give a short key that "
        "is unique in the plan, the key of its parent (null at the top), a label, a type (for "
        "example topic, concept, person, event, method), a one-line scope and the headings of "
        "the sections it should have. Answer only with the JSON the schema asks for.\n");
    if (anchor) {
        prompt +=
            QStringLiteral("\nThe nodes will be placed under the existing node %1 (%2) of the knowledge "
                           "base, so do not repeat that node.\n")
                .arg(quoted(anchor->label), anchor->type);
    }
    prompt += QStringLiteral("\nTopic: ") + topic;
    return payload(agentId, prompt, planSchema, 10, timeoutSeconds);
}

Json sectionsTaskPayload(const QString &agentId, const QString &topic, const PlannedNode &node,
                         const QStringList &path, int timeoutSeconds) {
    QString prompt = QStringLiteral("Research one node of a knowledge base and write its sections.\n\n"
                                    "Topic of the knowledge base: %1\nNode: %2 (%3)\nPlace in the tree: %4\n")
                         .arg(topic, node.label, node.type, path.join(QStringLiteral(" > ")));
    if (!node.scope.isEmpty())
        prompt += QStringLiteral("Scope: %1\n").arg(node.scope);
    prompt += QStringLiteral("\nWrite one section under each of these headings, in this order:\n");
    for (const QString &heading : node.headings)
        prompt += QStringLiteral("- %1\n").arg(heading);
    prompt +=
        QStringLiteral("\nAnswer only with the JSON the schema asks for: one entry per heading, with the "
                       "section's text as its body.");
    return payload(agentId, prompt, sectionsSchema, 20, timeoutSeconds);
}

} // namespace kb::worker
