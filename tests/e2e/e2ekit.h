#pragma once

// What the end-to-end tests share besides the program driver: the backend at the address the build
// points at (optionally behind a recorder of everything the program sends and receives), the program's
// entry in the test keyring, a second client of the same user (the official JavaScript client, as a phone
// would be), agent definition files, and the scan of a run's files and texts for secrets.
//
//   kb::test::ProgramBackend backend({.researchWorker = true, .recordTraffic = true});
//   QVERIFY2(backend.isReady(), qPrintable(backend.errorString()));
//   kb::test::SecondClient phone(backend.backend());
//   phone.call({{"op", "signIn"}, {"email", email}});
//   …
//   const auto found = kb::test::findSecrets(secrets, {program.folder()}, {{"standard error", err}});
//   QVERIFY2(found.isEmpty(), qPrintable(kb::test::describe(found)));

#include "support/localbackend.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace kb::test {

class RecordingProxy;

// The local backend that build/program talks to: the gateway answers at the build's backend address
// (54321 unless the build says otherwise), or, with recordTraffic, on a free port behind a recorder that
// listens at that address and keeps every byte both ways.
class ProgramBackend {
public:
    struct Options {
        bool researchWorker = false;
        // KB_… settings for the gateway and the worker (KB_WORKER_STEP_MS, …).
        QHash<QString, QString> environment;
        QString downloadsDir; // served under /downloads; empty: the repository's backend/downloads
        bool recordTraffic = false;
    };

    explicit ProgramBackend(Options options);
    ~ProgramBackend();
    ProgramBackend(const ProgramBackend &) = delete;
    ProgramBackend &operator=(const ProgramBackend &) = delete;

    bool isReady() const;
    QString errorString() const { return _error; }
    LocalBackend &backend() { return *_backend; }

    // With recordTraffic: what went over each connection of the program to the backend, the program's
    // side and the backend's side apart, in the order the connections were made.
    struct Connection {
        QByteArray sent;
        QByteArray received;
    };
    QList<Connection> traffic() const;
    // With recordTraffic: the answer to the next request that starts with requestStart ("GET /downloads/…")
    // stops after its first passBytes bytes (head and body) until releaseHeld(), as a slow network would
    // hold it; a test sees the program in the middle of a download that way.
    void holdAnswers(const QByteArray &requestStart, qint64 passBytes);
    void releaseHeld();

private:
    std::unique_ptr<LocalBackend> _backend;
    std::unique_ptr<RecordingProxy> _proxy;
    QString _error;
};

// The session the program keeps in the keyring under its own name, and removing it.
std::optional<QString> storedSession();
void forgetStoredSession();

// Writes a Claude Code agent definition named `name` into the project folder (.claude/agents/name.md).
bool writeAgentDefinition(const QString &projectFolder, const QString &name);

// A second client of a user: tests/e2e/second-client/second-client.mjs on the official JavaScript client,
// talking to the backend's own address. Each call is one request line and its answer (see the script).
class SecondClient {
public:
    explicit SecondClient(const LocalBackend &backend);
    ~SecondClient();
    SecondClient(const SecondClient &) = delete;
    SecondClient &operator=(const SecondClient &) = delete;

    bool isReady() const { return _ready; }
    QString errorString() const { return _error; }
    // The answer, or {"ok": false, "error": …} when none came in time.
    QJsonObject call(const QJsonObject &request, int timeoutMs = 30000);
    QString standardError();

private:
    QProcess _node;
    bool _ready = false;
    QString _error;
    QByteArray _errors;
};

// A secret a run must never show, by what it is ("the access token").
struct Secret {
    QString name;
    QByteArray value;
};

// The secrets the program sent or received in the recorded traffic: every access and refresh token the
// backend issued or the program presented, the sign-in code and the PKCE verifier it exchanged.
QList<Secret> secretsInTraffic(const QList<ProgramBackend::Connection> &traffic);

struct SecretFinding {
    QString secret; // the secret's name, never its value
    QString where;  // a file's path, or the name of a text
};

// Looks for each secret (as it is, percent-encoded, and for a token also its distinctive parts on
// their own) in every file below the paths (files or folders) and in the named texts.
QList<SecretFinding> findSecrets(const QList<Secret> &secrets, const QStringList &paths,
                                 const QList<QPair<QString, QByteArray>> &texts);
QString describe(const QList<SecretFinding> &findings);

} // namespace kb::test
