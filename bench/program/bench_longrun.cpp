// The signed-in program over a long run: all four sections opened (a knowledge base, a research request's
// progress, the agents, this device's command list), then a command from a second client of the same
// user (the official JavaScript client, as a phone) every second and an update of the research request's
// progress every two seconds. Every minute it samples the program's resident memory and its open
// descriptors (all, and sockets among them) from /proc, and at the end compares the last sample with the
// one after the first minute: memory within 10 %, descriptors not growing.
//
// Run it with the test services, holding the fixed ports the program uses (it talks to the backend its
// build names and is not part of CI):
//   cd build && flock /tmp/kb-fixed-ports.lock ../scripts/with-test-services
//       bench/program/bench_program_longrun [--minutes 30] [--sample-seconds 60]
// (one command line).
// It prints one line per sample and exits 1 when the end of the curve is off the goals.
#include "e2ekit.h"
#include "programdriver.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <unistd.h>

using kb::test::ProgramDriver;

namespace {

struct Sample {
    double minute = 0;
    double residentMiB = 0;
    int descriptors = 0;
    int sockets = 0;
    int threads = 0;
    int commandsSent = 0;
    int commandsDone = 0;
    int updates = 0;
};

QByteArray statusField(qint64 pid, const QByteArray &name) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed().split(' ').first();
    }
    return {};
}

Sample sampleOf(qint64 pid) {
    Sample sample;
    sample.residentMiB = statusField(pid, "VmRSS").toDouble() / 1024.0;
    sample.threads = statusField(pid, "Threads").toInt();
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString &fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        ++sample.descriptors;
        char target[256] = {};
        const QByteArray path = fds.filePath(fd).toLocal8Bit();
        if (::readlink(path.constData(), target, sizeof target - 1) > 0 &&
            QByteArray(target).startsWith("socket:"))
            ++sample.sockets;
    }
    return sample;
}

int fail(const char *what, const QString &detail = {}) {
    std::fprintf(stderr, "bench_program_longrun: %s %s\n", what, qPrintable(detail));
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    double minutes = 30;
    int sampleSeconds = 60;
    const QStringList arguments = app.arguments();
    for (qsizetype i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == QLatin1String("--minutes"))
            minutes = arguments[i + 1].toDouble();
        else if (arguments[i] == QLatin1String("--sample-seconds"))
            sampleSeconds = arguments[i + 1].toInt();
    }

    kb::test::ProgramBackend backend({});
    if (!backend.isReady())
        return fail("the backend did not start:", backend.errorString());
    kb::test::LocalBackend &db = backend.backend();
    kb::test::forgetStoredSession();
    const QString email = QStringLiteral("longrun-%1@example.com").arg(QCoreApplication::applicationPid());
    kb::test::SecondClient phone(db);
    if (!phone.isReady())
        return fail("the second client did not start:", phone.errorString());
    const auto call = [&phone](const QJsonObject &request) {
        const QJsonObject answer = phone.call(request);
        if (!answer.value("ok").toBool())
            std::fprintf(stderr, "second client: %s\n", qPrintable(answer.value("error").toString()));
        return answer;
    };
    if (!call({{"op", "signIn"}, {"email", email}}).value("ok").toBool())
        return fail("the second client could not sign in");

    // A knowledge base with a few nodes and a request under way in it.
    const QString kb = call({{"op", "insert"}, {"table", "kbs"}, {"row", QJsonObject{{"name", "Long run"}}}})
                           .value("row")
                           .toObject()
                           .value("id")
                           .toString();
    // Nodes are the research worker's to write: straight into the database.
    for (int i = 0; i < 5; ++i)
        db.runSql("insert into public.kb_nodes (owner_id, kb_id, type, label, ord) "
                  "select owner_id, id, 'topic', $2, $3::int from public.kbs where id = $1",
                  {kb, QStringLiteral("Node %1").arg(i), QString::number(i)});
    const QString request = call({{"op", "insert"},
                                  {"table", "research_requests"},
                                  {"row", QJsonObject{{"kb_id", kb}, {"topic", "Tides"}, {"mode", "zero"}}}})
                                .value("row")
                                .toObject()
                                .value("id")
                                .toString();
    if (kb.isEmpty() || request.isEmpty())
        return fail("the second client could not write the knowledge base and its request");
    db.runSql("update public.research_requests set status = 'researching' where id = $1", {request});

    QTemporaryDir folder;
    ProgramDriver::Options options;
    options.browserEmail = email;
    options.folder = folder.path();
    ProgramDriver program(options);
    if (!program.start())
        return fail("the program did not start:", program.errorString());
    if (!program.waitForVisible("google-sign-in") || !program.click("google-sign-in") ||
        !program.waitForVisible("adaptive-shell"))
        return fail("the program did not sign in:", program.diagnostics());
    QString device;
    const bool registered = QTest::qWaitFor(
        [&] {
            const QList<QStringList> rows = db.runSql(
                "select d.id from public.devices d join auth.users u on u.id = d.owner_id where u.email = $1",
                {email});
            device = rows.isEmpty() ? QString() : rows.first().first();
            return !device.isEmpty();
        },
        ProgramDriver::defaultWaitMs);
    if (!registered)
        return fail("the program's device did not register");

    // All four sections, each with something open; the device's commands stay on screen.
    const bool opened = program.click("nav-kbs") && program.click("kb-row-" + kb) &&
                        program.waitForVisible("kb-tree") && program.click("nav-research") &&
                        program.click("research-row-" + request) &&
                        program.waitForVisible("research-progress") && program.click("nav-agents") &&
                        program.click("nav-devices") && program.click({"device-row-0", "device-list"}) &&
                        program.waitForVisible("command-list");
    if (!opened)
        return fail("the sections did not open:", program.diagnostics());

    const qint64 pid = program.processId();
    QList<Sample> curve;
    int sent = 0;
    int updates = 0;
    QElapsedTimer clock;
    clock.start();
    const auto sample = [&] {
        Sample s = sampleOf(pid);
        s.minute = clock.elapsed() / 60000.0;
        s.commandsSent = sent;
        s.commandsDone = db.runSql("select count(*) from public.device_commands where device_id = $1 and "
                                   "status = 'done'",
                                   {device})
                             .first()
                             .first()
                             .toInt();
        s.updates = updates;
        curve << s;
        std::printf("minute %5.1f  resident %7.1f MiB  descriptors %4d  sockets %3d  threads %3d  "
                    "commands %5d sent %5d done  progress updates %4d\n",
                    s.minute, s.residentMiB, s.descriptors, s.sockets, s.threads, s.commandsSent,
                    s.commandsDone, s.updates);
        std::fflush(stdout);
    };
    sample(); // the start, before the load
    QTimer commands;
    QObject::connect(&commands, &QTimer::timeout, [&] {
        if (call({{"op", "insert"},
                  {"table", "device_commands"},
                  {"row", QJsonObject{{"device_id", device}, {"kind", "ping"}, {"payload", QJsonObject{}}}}})
                .value("ok")
                .toBool())
            ++sent;
    });
    QTimer progress;
    QObject::connect(&progress, &QTimer::timeout, [&] {
        ++updates;
        db.runSql("update public.research_requests set progress = json_build_object('step', 'researching', "
                  "'text', 'Researching node ' || $2, 'done', $2::int, 'total', 100000, 'started_at', "
                  "created_at, 'updated_at', now()) where id = $1",
                  {request, QString::number(updates)});
    });
    QTimer samples;
    QObject::connect(&samples, &QTimer::timeout, sample);
    commands.start(1000);
    progress.start(2000);
    samples.start(sampleSeconds * 1000);
    QTimer::singleShot(int(minutes * 60000), &app, &QCoreApplication::quit);
    QTimer watchdog; // the program must live through the run
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        if (!program.isRunning())
            app.exit(3);
    });
    watchdog.start(1000);
    const int ended = app.exec();
    if (ended != 0)
        return fail("the program ended during the run:", program.standardError());
    commands.stop();
    progress.stop();
    // Let the last commands end, then the final sample.
    QTest::qWait(5000);
    sample();
    if (program.stop() != 0)
        return fail("the program did not end cleanly:", program.standardError());

    if (curve.size() < 3)
        return fail("too short a run for a curve");
    const Sample &first = curve[1]; // after the first minute under load
    const Sample &last = curve.last();
    const double ratio = last.residentMiB / first.residentMiB;
    std::printf(
        "\nresident memory: %.1f MiB after the first minute, %.1f MiB at the end: %.3fx (goal <= 1.10)\n",
        first.residentMiB, last.residentMiB, ratio);
    // Descriptors come and go with the program's connections: growing means the end above every sample
    // of the first minutes under load.
    int earlyDescriptors = 0;
    int earlySockets = 0;
    for (qsizetype i = 1; i < std::min<qsizetype>(curve.size() - 1, 6); ++i) {
        earlyDescriptors = std::max(earlyDescriptors, curve[i].descriptors);
        earlySockets = std::max(earlySockets, curve[i].sockets);
    }
    std::printf("descriptors: %d after the first minute, at most %d in the first minutes, %d at the end; "
                "sockets %d, at most %d, %d\n",
                first.descriptors, earlyDescriptors, last.descriptors, first.sockets, earlySockets,
                last.sockets);
    std::printf("commands: %d sent, %d done\n", last.commandsSent, last.commandsDone);
    const bool memoryHeld = ratio <= 1.10;
    const bool descriptorsHeld = last.descriptors <= earlyDescriptors && last.sockets <= earlySockets;
    std::printf("%s\n", memoryHeld && descriptorsHeld ? "goals met" : "goals NOT met");
    return memoryHeld && descriptorsHeld ? 0 : 1;
}
