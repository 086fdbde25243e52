// The data layer against Node.js doing the same work, in the same run, interleaved run by run:
//   - a REST answer of 10,000 research rows with 20-node plans read into records, and those records
//     (with everything the reading left behind) freed again, as when a live list replaces its list;
//   - a REST answer of 100,000 knowledge-base nodes read into records and freed;
//   - childrenIndex over those 100,000 nodes, with the index freed, against the same grouping and
//     ordering written plainly in Node.js.
// Node.js runs reference.mjs in one long-lived process; every run on either side starts from a collected
// heap. Figures are medians of CPU time (the whole process: Node's garbage-collector threads count) and
// of wall time; ratios are the medians of the per-run ratios of our figure to Node's.
//
//   bench_data [--runs N]

#include "app/data/models.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <random>
#include <vector>

namespace {

constexpr int researchRows = 10'000;
constexpr int planNodesPerRow = 20;
constexpr int treeNodes = 100'000;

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

// A REST answer of a wide and deep knowledge base: eight children per node, shuffled, with random ords,
// realistic labels and sections.
QByteArray makeNodeRows() {
    std::mt19937 random(11);
    std::vector<kb::Json> rows;
    rows.reserve(treeNodes);
    for (int i = 0; i < treeNodes; ++i) {
        kb::Json row = kb::Json::object();
        row["id"] = "node-" + std::to_string(i);
        row["kb_id"] = "2c4e6a8b-2222-4000-8000-000000000002";
        row["parent_id"] = i == 0 ? kb::Json(nullptr) : kb::Json("node-" + std::to_string((i - 1) / 8));
        row["type"] = i % 5 ? "topic" : "class";
        row["label"] = words(random, 3);
        row["scope"] = words(random, 6);
        row["status"] = "approved";
        row["sections"] = {{"Overview", words(random, 20)}, {"Details", words(random, 30)}};
        row["ord"] = int(random() % 5);
        row["created_at"] = timestamp(random);
        rows.push_back(std::move(row));
    }
    std::shuffle(rows.begin(), rows.end(), random);
    return kb::toJsonBytes(kb::Json(std::move(rows)));
}

QString researchCheck(const QList<kb::ResearchRequest> &records) {
    qsizetype planNodes = 0;
    qsizetype withProgress = 0;
    for (const kb::ResearchRequest &request : records) {
        planNodes += request.plan.size();
        withProgress += request.progress ? 1 : 0;
    }
    return QStringLiteral("%1/%2").arg(planNodes).arg(withProgress);
}

QString treeCheck(const kb::NodeChildren &index) {
    const auto labels = [&index](const std::optional<QString> &key) {
        QStringList list;
        for (const kb::KbNode *node : index.of(key)) {
            if (list.size() == 8)
                break;
            list.append(node->label);
        }
        return list.join(QLatin1Char('|'));
    };
    return QStringLiteral("%1:%2:%3")
        .arg(index.size())
        .arg(labels(std::nullopt), labels(QStringLiteral("node-0")));
}

struct Sample {
    double wallMs = 0;
    double cpuMs = 0;
};

double processCpuMs() {
    timespec time{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
    return double(time.tv_sec) * 1e3 + double(time.tv_nsec) / 1e6;
}

class Stopwatch {
public:
    Stopwatch() : _wall(std::chrono::steady_clock::now()), _cpu(processCpuMs()) {}
    Sample lap() {
        const auto wall = std::chrono::steady_clock::now();
        const double cpu = processCpuMs();
        const Sample sample{std::chrono::duration<double, std::milli>(wall - _wall).count(), cpu - _cpu};
        _wall = wall;
        _cpu = cpu;
        return sample;
    }

private:
    std::chrono::steady_clock::time_point _wall;
    double _cpu;
};

// The long-lived Node.js process of reference.mjs.
class NodeReference {
public:
    bool start(const QString &researchFile, const QString &nodesFile) {
        _process.start(QStringLiteral("node"), {QStringLiteral("--expose-gc"),
                                                QStringLiteral(KB_NODE_REFERENCE), researchFile, nodesFile});
        return _process.waitForStarted() && readAnswer().value("ready", false);
    }
    ~NodeReference() {
        _process.closeWriteChannel();
        if (!_process.waitForFinished(10'000))
            _process.kill();
    }

    // Runs one command; count and check are what it read.
    Sample run(const char *command, int &count, QString &check) {
        _process.write(QByteArray(command) + '\n');
        const kb::Json answer = readAnswer();
        if (!answer.contains("wall_ms")) {
            std::fprintf(stderr, "node reference failed on %s: %s\n", command,
                         _process.readAllStandardError().constData());
            std::exit(1);
        }
        count = answer.value("count", -1);
        check = kb::toQString(answer.value("check", std::string()));
        return {answer.value("wall_ms", 0.0), answer.value("cpu_ms", 0.0)};
    }

private:
    kb::Json readAnswer() {
        while (!_process.canReadLine()) {
            if (!_process.waitForReadyRead(600'000))
                return kb::Json::object();
        }
        return kb::parseJson(_process.readLine().trimmed());
    }

    QProcess _process;
};

struct Series {
    std::vector<Sample> samples;
    double median(double Sample::*field) const {
        std::vector<double> values;
        for (const Sample &sample : samples)
            values.push_back(sample.*field);
        std::sort(values.begin(), values.end());
        return values.empty() ? 0 : values[values.size() / 2];
    }
};

double medianRatio(const Series &ours, const Series &theirs, double Sample::*field) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.samples.size() && i < theirs.samples.size(); ++i)
        ratios.push_back(ours.samples[i].*field / theirs.samples[i].*field);
    std::sort(ratios.begin(), ratios.end());
    return ratios.empty() ? 0 : ratios[ratios.size() / 2];
}

void printLine(const char *name, const Series &series) {
    std::printf("  %-52s %9.1f ms CPU %9.1f ms wall\n", name, series.median(&Sample::cpuMs),
                series.median(&Sample::wallMs));
}

void printRatio(const char *name, const Series &ours, const Series &theirs) {
    std::printf("  %-52s %8.2fx CPU %8.2fx wall   (goal <= 0.5x)\n", name,
                medianRatio(ours, theirs, &Sample::cpuMs), medianRatio(ours, theirs, &Sample::wallMs));
}

void expectSame(const char *what, int count, const QString &check, int nodeCount, const QString &nodeCheck) {
    if (count == nodeCount && check == nodeCheck)
        return;
    std::fprintf(stderr, "%s: read %d (%s), Node.js read %d (%s)\n", what, count, qPrintable(check),
                 nodeCount, qPrintable(nodeCheck));
    std::exit(1);
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    int runs = 11;
    const QStringList arguments = app.arguments();
    if (const qsizetype at = arguments.indexOf(QStringLiteral("--runs")); at > 0 && at + 1 < arguments.size())
        runs = std::max(1, arguments[at + 1].toInt());

    const QByteArray researchText = makeResearchRows();
    const QByteArray nodesText = makeNodeRows();
    QTemporaryDir dir;
    const auto save = [&dir](const char *name, const QByteArray &text) {
        QFile file(dir.filePath(QLatin1String(name)));
        return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() ? file.fileName()
                                                                                  : QString();
    };
    const QString researchFile = save("research_rows.json", researchText);
    const QString nodesFile = save("node_rows.json", nodesText);
    NodeReference node;
    if (researchFile.isEmpty() || nodesFile.isEmpty() || !node.start(researchFile, nodesFile)) {
        std::fprintf(stderr, "could not start the Node.js reference\n");
        return 1;
    }
    const QList<kb::KbNode> tree = kb::readRows<kb::KbNode>(std::string_view(nodesText));
    std::printf("research rows: %d rows, %.1f MB; node rows: %d rows, %.1f MB; %d runs, one warm-up\n",
                researchRows, researchText.size() / 1e6, treeNodes, nodesText.size() / 1e6, runs);

    std::map<std::string, Series> series;
    for (int run = 0; run <= runs; ++run) {
        const auto keep = [&series, run](const char *name, Sample sample) {
            if (run > 0)
                series[name].samples.push_back(sample);
        };
        int nodeCount = 0;
        QString nodeCheck;

        keep("node research", node.run("research", nodeCount, nodeCheck));
        {
            Stopwatch watch;
            auto records = kb::readRows<kb::ResearchRequest>(std::string_view(researchText));
            const Sample read = watch.lap();
            const int count = int(records.size());
            const QString check = researchCheck(records);
            watch.lap();
            records = {};
            const Sample freed = watch.lap();
            keep("ours research read", read);
            keep("ours research free", freed);
            keep("ours research read+free", {read.wallMs + freed.wallMs, read.cpuMs + freed.cpuMs});
            expectSame("research rows", count, check, nodeCount, nodeCheck);
        }
        keep("node research gc", node.run("research-gc", nodeCount, nodeCheck));

        keep("node nodes", node.run("nodes", nodeCount, nodeCheck));
        {
            Stopwatch watch;
            auto records = kb::readRows<kb::KbNode>(std::string_view(nodesText));
            records = {};
            keep("ours nodes read+free", watch.lap());
            expectSame("node rows", treeNodes, QString(), nodeCount, nodeCheck);
        }

        keep("node tree", node.run("tree", nodeCount, nodeCheck));
        {
            Stopwatch watch;
            auto index = kb::childrenIndex(tree);
            const Sample built = watch.lap();
            const QString check = treeCheck(index);
            watch.lap();
            index = {};
            const Sample freed = watch.lap();
            keep("ours tree", {built.wallMs + freed.wallMs, built.cpuMs + freed.cpuMs});
            expectSame("childrenIndex", treeNodes, check, nodeCount, nodeCheck);
        }
    }

    std::printf("\n%d research rows (medians of %d runs)\n", researchRows, runs);
    printLine("ours: read into records", series["ours research read"]);
    printLine("ours: free the records", series["ours research free"]);
    printLine("ours: read + free", series["ours research read+free"]);
    printLine("Node.js: JSON.parse + mapping", series["node research"]);
    printLine("Node.js: JSON.parse + mapping + drop + gc()", series["node research gc"]);
    printRatio("read + free / Node.js parse + mapping", series["ours research read+free"],
               series["node research"]);
    printRatio("read + free / Node.js parse + mapping + gc()", series["ours research read+free"],
               series["node research gc"]);

    std::printf("\n%d knowledge-base node rows\n", treeNodes);
    printLine("ours: read + free", series["ours nodes read+free"]);
    printLine("Node.js: JSON.parse + mapping", series["node nodes"]);
    printRatio("read + free / Node.js parse + mapping", series["ours nodes read+free"], series["node nodes"]);

    std::printf("\nchildrenIndex of %d nodes\n", treeNodes);
    printLine("ours: childrenIndex + free of the index", series["ours tree"]);
    printLine("Node.js: the same grouping and sorting, plainly", series["node tree"]);
    printRatio("childrenIndex / Node.js", series["ours tree"], series["node tree"]);
    return 0;
}
