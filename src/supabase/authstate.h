#pragma once

#include "supabase/session.h"

#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <optional>

namespace kb::supabase {

class AuthClient;

enum class AuthChangeEvent {
    initialSession, // the state found at start-up (a restored session or none); not a change
    signedIn,
    tokenRefreshed,
    userUpdated,
    signedOut,
};

struct AuthState {
    AuthChangeEvent event = AuthChangeEvent::initialSession;
    std::optional<Session> session;
};

// One listener's view of the auth state: connect to `value`, then call start(); the latest state
// comes first, then every change. Destroying the stream (or stop()) ends the listening.
class AuthStateStream : public QObject {
    Q_OBJECT
public:
    explicit AuthStateStream(AuthClient *client, QObject *parent = nullptr);

    void start();
    void stop();

signals:
    void value(const kb::supabase::AuthState &state);

private:
    QPointer<AuthClient> _client;
    QMetaObject::Connection _connection;
};

} // namespace kb::supabase

Q_DECLARE_METATYPE(kb::supabase::AuthState)
