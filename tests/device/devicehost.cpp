// A copy of the desktop program's device agent in a process of its own, signed in with a session handed
// over by the test, so that the test can kill it.
//   kb_devicehost   (settings from the environment: KB_TEST_URL, KB_TEST_KEY, KB_TEST_TOKEN, KB_TEST_USER,
//                    KB_TEST_DEVICE, KB_TEST_HEARTBEAT_MS, KB_TEST_LEASE_MS; KB_TEST_POLL_MS optional)
// Prints "started <device id>" once the device service has started, "log <channel> <status>" for each
// line of its log and "outcome <name>" for each command row it handled.

#include "app/device/deviceservice.h"
#include "supabase/postgrestquery.h"
#include "supabase/realtimeclient.h"

#include <QCoreApplication>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <cstdio>
#include <qcoro/qcorotask.h>

namespace {

class MemoryPreferences : public kb::Preferences {
public:
    QMap<QString, QString> values;
    std::optional<QString> text(const QString &key) const override {
        return values.contains(key) ? std::optional(values.value(key)) : std::nullopt;
    }
    void setText(const QString &key, const QString &value) override { values[key] = value; }
};

QCoro::Task<> startAndReport(kb::DeviceService *service) {
    co_await service->start();
    std::printf("started %s\n", qPrintable(service->deviceId().value_or(QStringLiteral("-"))));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QUrl url(qEnvironmentVariable("KB_TEST_URL"));
    const QByteArray key = qgetenv("KB_TEST_KEY");
    const QByteArray token = qgetenv("KB_TEST_TOKEN");
    const QString user = qEnvironmentVariable("KB_TEST_USER");

    QNetworkAccessManager network;
    kb::supabase::PostgrestClient rest(
        kb::supabase::RestConnection{&network, url,
                                     [key, token](QNetworkRequest &request) {
                                         request.setRawHeader("apikey", key);
                                         request.setRawHeader("Authorization", "Bearer " + token);
                                     },
                                     std::chrono::milliseconds(15000)});
    kb::supabase::RealtimeOptions realtimeOptions;
    realtimeOptions.baseUrl = url;
    realtimeOptions.apiKey = QString::fromUtf8(key);
    realtimeOptions.accessToken = [token] { return QString::fromUtf8(token); };
    kb::supabase::RealtimeClient realtime(realtimeOptions);

    kb::BackendServices services{rest, &realtime, {}, {}, {}};
    services.userId = [user] { return std::optional<QString>(user); };
    MemoryPreferences preferences;
    preferences.setText(QStringLiteral("kb_device_id:") + user, qEnvironmentVariable("KB_TEST_DEVICE"));
    kb::DeviceService::Options options;
    options.deviceName = QStringLiteral("host");
    options.heartbeat = std::chrono::milliseconds(qEnvironmentVariableIntValue("KB_TEST_HEARTBEAT_MS"));
    options.commandLease = std::chrono::milliseconds(qEnvironmentVariableIntValue("KB_TEST_LEASE_MS"));
    const int pollMs = qEnvironmentVariableIntValue("KB_TEST_POLL_MS");
    options.pollInterval = pollMs > 0 ? std::chrono::milliseconds(pollMs) : std::chrono::hours(1);
    options.commands.observeOutcome = [](kb::HandleOutcome outcome) {
        std::printf("outcome %s\n", qPrintable(kb::handleOutcomeName(outcome)));
        std::fflush(stdout);
    };
    const kb::LogFn log = [](const QString &channel, const QString &status, const std::optional<QString> &) {
        std::printf("log %s %s\n", qPrintable(channel), qPrintable(status));
        std::fflush(stdout);
    };
    kb::DeviceService service(services, log, &preferences, options);
    startAndReport(&service);
    return app.exec();
}
