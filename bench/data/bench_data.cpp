// Reading research rows into records, against Node.js doing JSON.parse plus the same mapping on the same
// file in the same run; and building the node tree index of a large knowledge base.

#include "app/data/models.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>
#include <random>

namespace {

constexpr int researchRows = 10'000;
constexpr int planNodesPerRow = 20;
constexpr int treeNodes = 100'000;

QByteArray rowsText;
QList<kb::KbNode> tree;

std::string words(std::mt19937 &random, int count) {
    static const char *const vocabulary[] = {"light",    "wave",   "lens",    "focus", "history",  "method",
                                             "analysis", "signal", "quantum", "field", "boundary", "model"};
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i)
            text += ' ';
        text += vocabulary[random() % std::size(vocabulary)];
    }
    return text;
}

std::string timestamp(std::mt19937 &random) {
    const auto pick = [&random](unsigned range) { return unsigned(random() % range); };
    char text[40];
    std::snprintf(text, sizeof text, "2024-%02u-%02uT%02u:%02u:%02u.%06u+00:00", 1 + pick(12), 1 + pick(28),
                  pick(24), pick(60), pick(60), pick(1'000'000));
    return text;
}

// A REST answer of research rows, each with a full plan and a progress report.
QByteArray makeResearchRows() {
    std::mt19937 random(7);
    kb::Json rows = kb::Json::array();
    for (int r = 0; r < researchRows; ++r) {
        kb::Json nodes = kb::Json::array();
        for (int n = 0; n < planNodesPerRow; ++n) {
            kb::Json node = kb::Json::object();
            node["key"] = "n" + std::to_string(n);
            node["label"] = words(random, 4);
            node["parent"] = n == 0 ? kb::Json(nullptr) : kb::Json("n" + std::to_string((n - 1) / 4));
            node["type"] = n % 3 ? "topic" : "class";
            node["scope"] = words(random, 18);
            node["headings"] = {"Overview", words(random, 2), words(random, 3), "Open questions"};
            nodes.push_back(std::move(node));
        }
        kb::Json row = kb::Json::object();
        row["id"] = "7f9c1e2a-0000-4000-8000-" + std::to_string(100000000000 + r);
        row["owner_id"] = "0b6a7d3e-1111-4000-8000-000000000001";
        row["kb_id"] = "2c4e6a8b-2222-4000-8000-000000000002";
        row["topic"] = words(random, 6);
        row["mode"] = r % 2 ? "zero" : "existing";
        row["anchor_node"] = r % 2 ? kb::Json(nullptr) : kb::Json("3d5f7a9c-3333-4000-8000-000000000003");
        row["status"] = "researching";
        row["plan"] = {{"nodes", std::move(nodes)}};
        row["reason"] = nullptr;
        row["runner"] = "device";
        row["device_id"] = "4e6a8c0d-4444-4000-8000-000000000004";
        row["agent_id"] = "5f7b9d1e-5555-4000-8000-000000000005";
        row["progress"] = {{"step", "research"},
                           {"text", words(random, 8)},
                           {"done", 7},
                           {"total", 20},
                           {"started_at", timestamp(random)},
                           {"eta_at", timestamp(random)},
                           {"updated_at", timestamp(random)}};
        row["created_at"] = timestamp(random);
        row["updated_at"] = timestamp(random);
        rows.push_back(std::move(row));
    }
    return kb::toJsonBytes(rows);
}

// A wide and deep knowledge base: eight children per node, shuffled ords, realistic labels and sections.
QList<kb::KbNode> makeTree() {
    std::mt19937 random(11);
    QList<kb::KbNode> nodes;
    nodes.reserve(treeNodes);
    for (int i = 0; i < treeNodes; ++i) {
        kb::KbNode node;
        node.id = QStringLiteral("node-%1").arg(i);
        if (i > 0)
            node.parentId = QStringLiteral("node-%1").arg((i - 1) / 8);
        node.type = QStringLiteral("topic");
        node.label = kb::toQString(words(random, 3));
        node.status = QStringLiteral("approved");
        node.sections = kb::SharedJson({{"Overview", words(random, 20)}, {"Details", words(random, 30)}});
        node.ord = qint64(random() % 5);
        nodes.append(std::move(node));
    }
    std::shuffle(nodes.begin(), nodes.end(), random);
    return nodes;
}

QList<kb::ResearchRequest> toRecords(const kb::Json &rows) {
    QList<kb::ResearchRequest> records;
    records.reserve(qsizetype(rows.size()));
    for (const kb::Json &row : rows)
        records.append(kb::ResearchRequest::fromJson(row));
    return records;
}

// Times the text becoming records, as the Node.js reference does: there the parsed document and the records
// are freed later by the garbage collector, outside the timing, so freeing them is not timed here either
// (the live lists keep the parsed rows until the next change anyway).
void parseResearchRows(benchmark::State &state) {
    for (auto _ : state) {
        auto rows = std::make_unique<kb::Json>(kb::parseJson(rowsText));
        QList<kb::ResearchRequest> records = toRecords(*rows);
        benchmark::DoNotOptimize(records);
        state.PauseTiming();
        rows.reset();
        records = {};
        state.ResumeTiming();
    }
}
BENCHMARK(parseResearchRows)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

// The same with freeing the parsed document and the records timed too.
void parseResearchRowsWithTeardown(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(toRecords(kb::parseJson(rowsText)));
}
BENCHMARK(parseResearchRowsWithTeardown)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

void childrenIndex(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(kb::childrenIndex(tree));
}
BENCHMARK(childrenIndex)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

// Keeps the median of each benchmark for the summary lines.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> medianMs;
    std::map<std::string, double> medianCpuMs;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.aggregate_name == "median") {
                medianMs[run.run_name.function_name] = run.GetAdjustedRealTime();
                medianCpuMs[run.run_name.function_name] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

struct NodeTimes {
    double wallMs = -1;
    double cpuMs = -1;
};

// Runs the Node.js reference on the same file; its medians stay negative when it failed.
NodeTimes nodeMedians(const QString &file) {
    QProcess node;
    node.start(QStringLiteral("/usr/bin/node"),
               {QStringLiteral(KB_NODE_MAPPING_SCRIPT), file, QStringLiteral("9")});
    node.closeWriteChannel();
    if (!node.waitForFinished(300'000) || node.exitCode() != 0) {
        std::fprintf(stderr, "node reference failed: %s\n", node.readAllStandardError().constData());
        return {};
    }
    const kb::Json result = kb::parseJson(node.readAllStandardOutput().trimmed());
    if (result.value("rows", 0) != researchRows)
        return {};
    return {result.value("median_ms", -1.0), result.value("median_cpu_ms", -1.0)};
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);

    rowsText = makeResearchRows();
    tree = makeTree();
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("research_rows.json"));
    QFile out(file);
    if (!dir.isValid() || !out.open(QIODevice::WriteOnly) || out.write(rowsText) != rowsText.size())
        return 1;
    out.close();
    std::printf("research rows: %d rows, %.1f MB\n", researchRows, rowsText.size() / 1e6);

    const NodeTimes node = nodeMedians(file);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const auto ratio = [](double ours, double theirs) { return theirs > 0 ? ours / theirs : 0.0; };
    for (const char *name : {"parseResearchRows", "parseResearchRowsWithTeardown"}) {
        if (!reporter.medianMs.count(name))
            continue;
        const double wall = reporter.medianMs[name];
        const double cpu = reporter.medianCpuMs[name];
        std::printf("%s: median %.1f ms wall, %.1f ms CPU; Node.js JSON.parse + mapping median %.1f ms wall, "
                    "%.1f ms CPU; ratio %.2fx wall, %.2fx CPU (goal <= 0.5x)\n",
                    name, wall, cpu, node.wallMs, node.cpuMs, ratio(wall, node.wallMs),
                    ratio(cpu, node.cpuMs));
    }
    if (reporter.medianMs.count("childrenIndex"))
        std::printf("childrenIndex of %d nodes: median %.1f ms wall, %.1f ms CPU (goal <= 60 ms)\n",
                    treeNodes, reporter.medianMs["childrenIndex"], reporter.medianCpuMs["childrenIndex"]);
    benchmark::Shutdown();
    return 0;
}
