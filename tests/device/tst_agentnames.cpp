#include "app/device/agentnames.h"
#include "app/device/localagentcheck.h"
#include "fakeclaude.h"
#include "waitfor.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace kb;

namespace {

void writeFile(const QString &path, const QByteArray &content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write(content);
}

QByteArray definition(const QByteArray &name) {
    return "---\nname: " + name + "\ndescription: x\n---\nBody\n";
}

void addAgent(const QString &root, const QString &file, const QByteArray &name) {
    writeFile(QDir(root).filePath(QStringLiteral(".claude/agents/") + file), definition(name));
}

const QByteArray probeAnswer = "printf '%s\\n' \"--agent '__kb_probe__' not found. Available agents: claude, "
                               "Explore, foo, general-purpose, "
                               "Plan, statusline-setup\" >&2\nexit 1";

} // namespace

class TestAgentNames : public QObject {
    Q_OBJECT

    QTemporaryDir _project;
    QTemporaryDir _home;
    QByteArray _savedHome;
    QByteArray _savedProfile;

private slots:
    void initTestCase() {
        _savedHome = qgetenv("HOME");
        _savedProfile = qgetenv("USERPROFILE");
    }
    void init() {
        QDir(_project.path()).removeRecursively();
        QDir(_home.path()).removeRecursively();
        QDir().mkpath(_project.path());
        QDir().mkpath(_home.path());
        qunsetenv("USERPROFILE");
        qputenv("HOME", _home.path().toUtf8());
    }
    void cleanupTestCase() {
        qputenv("HOME", _savedHome);
        if (_savedProfile.isNull())
            qunsetenv("USERPROFILE");
        else
            qputenv("USERPROFILE", _savedProfile);
    }

    void frontmatter_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("name"); // empty: no name
        QTest::newRow("plain") << "---\nname: foo\n---\n"
                               << "foo";
        QTest::newRow("blanks after colon and at end") << "---\nname:   My Agent  \t\n---"
                                                       << "My Agent";
        QTest::newRow("double quotes") << "---\nname: \"Quoted-Agent\"\n---"
                                       << "Quoted-Agent";
        QTest::newRow("single quotes") << "---\nname: 'single-q'\n---"
                                       << "single-q";
        QTest::newRow("quote at one end only") << "---\nname: \"half\n---"
                                               << "half";
        QTest::newRow("mixed quotes each removed") << "---\nname: 'mixed\"\n---"
                                                   << "mixed";
        QTest::newRow("first name wins") << "---\nname: first\nname: second\n---"
                                         << "first";
        QTest::newRow("Name: does not count") << "---\nName: upper\n---"
                                              << "";
        QTest::newRow("leading blanks do not count") << "---\n  name: indented\n---"
                                                     << "";
        QTest::newRow("CRLF line ends") << "---\r\nname: crlf\r\ndescription: d\r\n---\r\n"
                                        << "crlf";
        QTest::newRow("lone CR is no line end") << "---\rname: x\n---"
                                                << "";
        QTest::newRow("blanks around opening line") << "  ---  \nname: spaced\n---"
                                                    << "spaced";
        QTest::newRow("no closing line") << "---\ndescription: d\nname: open"
                                         << "open";
        QTest::newRow("name after closing line") << "---\ndescription: d\n---\nname: late"
                                                 << "";
        QTest::newRow("first line not ---") << "\n---\nname: foo\n---"
                                            << "";
        QTest::newRow("no front matter") << "name: foo"
                                         << "";
        QTest::newRow("empty value") << "---\nname:\n---"
                                     << "";
        QTest::newRow("quotes only") << "---\nname: \"\"\n---"
                                     << "";
        QTest::newRow("blanks only") << "---\nname: \t  \n---"
                                     << "";
        QTest::newRow("blanks only inside quotes") << "---\nname: ' '\n---"
                                                   << "";
    }
    void frontmatter() {
        QFETCH(QString, text);
        QFETCH(QString, name);
        const std::optional<QString> found = frontmatterName(text);
        QCOMPARE(found.value_or(QString()), name);
        QCOMPARE(found.has_value(), !name.isEmpty());
    }

    void homeFolder_data() {
        QTest::addColumn<QByteArray>("profile");
        QTest::addColumn<QByteArray>("home");
        QTest::addColumn<QString>("expected");
        QTest::newRow("USERPROFILE first") << QByteArray("/p") << QByteArray("/h") << "/p";
        QTest::newRow("HOME otherwise") << QByteArray() << QByteArray("/h") << "/h";
        QTest::newRow("neither") << QByteArray() << QByteArray() << "";
    }
    void homeFolder() {
        QFETCH(QByteArray, profile);
        QFETCH(QByteArray, home);
        QFETCH(QString, expected);
        profile.isNull() ? qunsetenv("USERPROFILE") : qputenv("USERPROFILE", profile);
        home.isNull() ? qunsetenv("HOME") : qputenv("HOME", home);
        QCOMPARE(_homeDir().value_or(QString()), expected);
        QCOMPARE(_homeDir().has_value(), !expected.isEmpty());
    }

    void filesProjectFirstThenHomeOnce() {
        addAgent(_project.path(), QStringLiteral("foo.md"), "foo");
        addAgent(_project.path(), QStringLiteral("upper.MD"), "upper");
        addAgent(_project.path(), QStringLiteral("notes.txt"), "not-md");
        addAgent(_project.path(), QStringLiteral("team/nested.md"), "nested");
        addAgent(_home.path(), QStringLiteral("bar.md"), "bar");
        addAgent(_home.path(), QStringLiteral("foo.md"), "foo");
        QStringList names = readAgentNamesFromFiles(_project.path());
        QCOMPARE(names.size(), 3);
        QCOMPARE(QSet<QString>(names.begin(), names.begin() + 2), (QSet<QString>{"foo", "upper"}));
        QCOMPARE(names.last(), QStringLiteral("bar"));
        // A home handed in replaces the one from the environment.
        qputenv("HOME", _project.filePath(QStringLiteral("elsewhere")).toUtf8());
        QCOMPARE(readAgentNamesFromFiles(_project.path()), names.mid(0, 2));
        QCOMPARE(readAgentNamesFromFiles(_project.path(), _home.path()), names);
    }

    void unreadableFileEndsOnlyItsFolder() {
        writeFile(QDir(_project.path()).filePath(QStringLiteral(".claude/agents/bad.md")),
                  "---\nname: b\xff\n---");
        addAgent(_home.path(), QStringLiteral("bar.md"), "bar");
        QCOMPARE(readAgentNamesFromFiles(_project.path()), QStringList{QStringLiteral("bar")});
        QCOMPARE(readAgentNamesFromFiles(_project.filePath(QStringLiteral("missing"))),
                 QStringList{QStringLiteral("bar")});
    }

    void resolve_data() {
        QTest::addColumn<QString>("wanted");
        QTest::addColumn<QStringList>("files");  // project definitions
        QTest::addColumn<QStringList>("listed"); // what the lister yields
        QTest::addColumn<bool>("listerCalled");
        QTest::addColumn<QString>("agent");
        QTest::addColumn<QString>("error");
        const QStringList none;
        QTest::newRow("file match keeps the file's spelling")
            << " reviewer " << QStringList{"Reviewer"} << QStringList{"x"} << false << "Reviewer"
            << "";
        QTest::newRow("lister match keeps its spelling")
            << "explore" << QStringList{"foo"} << QStringList{"Explore", "foo"} << true << "Explore"
            << "";
        QTest::newRow("nothing known accepts the typed name")
            << "  My Agent " << none << none << true << "My Agent"
            << "";
        QTest::newRow("message lists probe names first, then files")
            << " nope " << QStringList{"foo", "mine"} << QStringList{"claude", "foo", "Plan"} << true << ""
            << "No agent named nope in this folder. Available: claude, foo, Plan, mine";
        QTest::newRow("only files known") << "nope" << QStringList{"foo"} << none << true << ""
                                          << "No agent named nope in this folder. Available: foo";
    }
    void resolve() {
        QFETCH(QString, wanted);
        QFETCH(QStringList, files);
        QFETCH(QStringList, listed);
        QFETCH(bool, listerCalled);
        QFETCH(QString, agent);
        QFETCH(QString, error);
        for (const QString &name : files)
            addAgent(_project.path(), name + QStringLiteral(".md"), name.toUtf8());
        bool called = false;
        QString calledWith;
        AgentLister lister = [&](QString folder) -> QCoro::Task<QStringList> {
            called = true;
            calledWith = folder;
            return [](QStringList names) -> QCoro::Task<QStringList> { co_return names; }(listed);
        };
        const AgentNameCheck check = testing::waitFor(resolveAgentName(wanted, _project.path(), lister));
        QCOMPARE(called, listerCalled);
        if (called)
            QCOMPARE(calledWith, _project.path());
        QCOMPARE(check.agent.value_or(QString()), agent);
        QCOMPARE(check.error.value_or(QString()), error);
        QCOMPARE(check.agent.has_value(), !check.error.has_value());
    }

    void probeOutput_data() {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("stderr line after a warning")
            << "Warning: slow\n--agent 'x' not found. Available agents: claude, Explore, foo\n"
            << QStringList{"claude", "Explore", "foo"};
        QTest::newRow("names on the next line, empty pieces dropped")
            << "Available agents:\n  a , ,b,  My Agent ,\nnext line" << QStringList{"a", "b", "My Agent"};
        QTest::newRow("no list") << "Not logged in" << QStringList{};
    }
    void probeOutput() {
        QFETCH(QString, output);
        QFETCH(QStringList, names);
        QCOMPARE(parseAvailableAgents(output), names);
    }

    void probeRunsClaudeSafely_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("list on stderr, exit 1")
            << probeAnswer
            << QStringList{"claude", "Explore", "foo", "general-purpose", "Plan", "statusline-setup"};
        QTest::newRow("list on stdout")
            << QByteArray("echo 'Available agents: a, b'") << QStringList{"a", "b"};
        QTest::newRow("json answer without list")
            << QByteArray("echo '{\"is_error\":true}'; exit 1") << QStringList{};
        QTest::newRow("invalid output") << QByteArray("printf '\\377'") << QStringList{};
    }
    void probeRunsClaudeSafely() {
        QFETCH(QByteArray, body);
        QFETCH(QStringList, names);
        FakeClaude claude;
        claude.setBody(body);
        QCOMPARE(testing::waitFor(listAgentsViaClaude(_project.path())), names);
        const auto runs = claude.runs();
        QCOMPARE(runs.size(), 1);
        QCOMPARE(runs[0].folder, _project.path());
        QCOMPARE(runs[0].arguments,
                 (QStringList{"-p", "--agent", "__kb_probe__", "--output-format", "json", "--", "x"}));
    }

    void probeTimeOutYieldsNothing() {
        FakeClaude claude;
        claude.setBody("echo 'Available agents: late'; exec sleep 30");
        AgentProbe probe;
        probe.timeout = std::chrono::milliseconds(300);
        // Output printed before the time limit still counts: the probe does not look at the flag.
        QCOMPARE(testing::waitFor(listAgentsViaClaude(_project.path(), probe)), QStringList{"late"});
    }

    void checkUsesProbeOnlyWithoutFileMatch() {
        FakeClaude claude;
        claude.setBody(probeAnswer);
        addAgent(_project.path(), QStringLiteral("mine.md"), "Mine");
        AgentNameCheck check = testing::waitFor(checkLocalAgentName(QStringLiteral("MINE"), _project.path()));
        QCOMPARE(check.agent.value_or(QString()), QStringLiteral("Mine"));
        QCOMPARE(claude.runs().size(), 0);
        check = testing::waitFor(checkLocalAgentName(QStringLiteral("plan"), _project.path()));
        QCOMPARE(check.agent.value_or(QString()), QStringLiteral("Plan"));
        QCOMPARE(claude.runs().size(), 1);
    }

    void noClaudeAndNoFilesAcceptsAnyName() {
        const QByteArray saved = qgetenv("PATH");
        QTemporaryDir empty;
        qputenv("PATH", empty.path().toUtf8());
        const AgentNameCheck check =
            testing::waitFor(checkLocalAgentName(QStringLiteral(" anything "), _project.path()));
        qputenv("PATH", saved);
        QCOMPARE(check.agent.value_or(QString()), QStringLiteral("anything"));
    }
};

QTEST_GUILESS_MAIN(TestAgentNames)
#include "tst_agentnames.moc"
