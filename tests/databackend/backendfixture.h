#pragma once

// A signed-in backend client for integration tests: the program's own wiring (ClientConnections over a
// backend client holding a user's real session) against a LocalBackend. The network layer records every
// request body, so tests can check the exact rows that were sent.

#include "app/data/clientconnections.h"
#include "app/data/supabasebackend.h"
#include "supabase/supabaseclient.h"
#include "support/localbackend.h"

#include <QNetworkAccessManager>

namespace kb::test {

class RecordingNetwork : public QNetworkAccessManager {
public:
    struct Sent {
        QByteArray method;
        QUrl url;
        QByteArray body;
    };
    QList<Sent> sent;

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *data) override;
};

struct SignedInClient {
    SignedInClient(LocalBackend &backend, const QString &email);

    // The program's services; while signedIn is false the current user reads as absent.
    BackendServices services();
    // Bodies of the requests sent to a table with this method, oldest first.
    QList<Json> bodiesSent(const QByteArray &method, const QString &table) const;

    LocalBackend &backend;
    TestSession session;
    RecordingNetwork network;
    std::unique_ptr<supabase::SupabaseClient> client;
    std::unique_ptr<ClientConnections> connections;
    bool signedIn = true;
};

} // namespace kb::test
