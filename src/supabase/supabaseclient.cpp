/*
 * Builds the backend client in two steps: the constructor wires the HTTP and auth services
 * together, then initialize awaits the auth start-up before it hands the client out. Links that
 * arrive later go to the same auth service, unless the options switch that off.
 */
#include "supabase/supabaseclient.h"

#include <kb/buildconfig.h>

namespace kb::supabase {

HeaderList defaultClientHeaders() {
    return {{"X-Client-Info", QByteArray("tomevane/") + kb::build::version}};
}

// Members are set in declaration order, which matters here: _http reads _options, and _auth takes
// _http.
SupabaseClient::SupabaseClient(SupabaseOptions options)
    : _options(std::move(options)),
      _http(new HttpClient(_options.url, _options.key, defaultClientHeaders() + _options.headers, this)),
      _auth(new AuthClient(_http, _options.sessionStore, _options.auth, this)) {}

QCoro::Task<std::unique_ptr<SupabaseClient>> SupabaseClient::initialize(SupabaseOptions options) {
    // Inside a coroutine this exception reaches the caller when the task is awaited, not at the
    // call itself.
    if (!options.sessionStore)
        throw std::invalid_argument("the backend client needs a session store");
    std::unique_ptr<SupabaseClient> client(new SupabaseClient(std::move(options)));
    co_await client->auth()->initialize();
    co_return client;
}

QCoro::Task<bool> SupabaseClient::handleIncomingLink(QUrl link) {
    if (!_options.detectSessionInLinks)
        co_return false;
    co_return co_await _auth->exchangeCodeFromLink(std::move(link));
}

} // namespace kb::supabase
