#pragma once

#include "supabase/authclient.h"
#include "supabase/httpclient.h"
#include "supabase/sessionstore.h"

#include <QObject>
#include <QUrl>
#include <memory>
#include <qcoro/qcorotask.h>

namespace kb::supabase {

struct SupabaseOptions {
    QUrl url;
    QString key;
    // Added to the client's own headers on every request and on the realtime hand-shake.
    HeaderList headers;
    // Where the session is kept between runs. Sign-in always uses the PKCE authorization-code flow.
    std::shared_ptr<SessionStore> sessionStore;
    AuthClient::Options auth;
    // Whether links that reach the program are checked for a sign-in callback (mobile sign-in).
    bool detectSessionInLinks = true;
    // The database schema of table queries.
    QString schema = QStringLiteral("public");
};

// The backend client: the HTTP plumbing every service shares and the auth service. Table queries and
// realtime are built on http() and auth() (bearer token, global headers, error shapes).
class SupabaseClient : public QObject {
    Q_OBJECT
public:
    // Makes the client and completes once a stored session is installed as the current one.
    static QCoro::Task<std::unique_ptr<SupabaseClient>> initialize(SupabaseOptions options);

    HttpClient *http() const { return _http; }
    AuthClient *auth() const { return _auth; }
    const SupabaseOptions &options() const { return _options; }

    // Hands a link that reached the program to the auth service when it carries a sign-in code.
    // Yields whether a session came of it.
    QCoro::Task<bool> handleIncomingLink(QUrl link);

private:
    explicit SupabaseClient(SupabaseOptions options);

    SupabaseOptions _options;
    HttpClient *_http;
    AuthClient *_auth;
};

// The client's own headers: who is calling.
HeaderList defaultClientHeaders();

} // namespace kb::supabase
