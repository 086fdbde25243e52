#include "support/signedinclient.h"

#include "app/core/clientoptions.h"

namespace kb::test {

namespace {

class MemoryStore : public supabase::SessionStore {
public:
    explicit MemoryStore(std::optional<QString> session) : _session(std::move(session)) {}
    QCoro::Task<> initialize() override { co_return; }
    QCoro::Task<bool> hasAccessToken() override { co_return _session.has_value(); }
    QCoro::Task<std::optional<QString>> accessToken() override { co_return _session; }
    QCoro::Task<> persistSession(QString text) override {
        _session = text;
        co_return;
    }
    QCoro::Task<> removePersistedSession() override {
        _session.reset();
        co_return;
    }

private:
    std::optional<QString> _session;
};

} // namespace

std::unique_ptr<supabase::SupabaseClient> signedInClient(const QUrl &url, const QByteArray &key,
                                                         const TestSession &session, bool autoRefresh) {
    supabase::SupabaseOptions options =
        backendClientOptions(url, QString::fromUtf8(key), KbPlatform::desktop,
                             std::make_shared<MemoryStore>(QString::fromUtf8(toJsonBytes(session.json))));
    options.auth.autoRefresh = autoRefresh;
    return QCoro::waitFor(supabase::SupabaseClient::initialize(std::move(options)));
}

} // namespace kb::test
