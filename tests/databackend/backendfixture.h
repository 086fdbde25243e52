#pragma once

// A signed-in backend client for integration tests: REST and realtime against a LocalBackend with a
// user's real session. The network layer records every request body, so tests can check the exact
// rows that were sent.

#include "app/data/supabasebackend.h"
#include "supabase/postgrestquery.h"
#include "supabase/realtimeclient.h"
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

    BackendServices services();
    // Bodies of the requests sent to a table with this method, oldest first.
    QList<Json> bodiesSent(const QByteArray &method, const QString &table) const;

    LocalBackend &backend;
    TestSession session;
    QString accessToken;
    RecordingNetwork network;
    supabase::PostgrestClient rest;
    std::unique_ptr<supabase::RealtimeClient> realtime;
    bool signedIn = true;
};

} // namespace kb::test
