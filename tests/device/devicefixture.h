#pragma once

// A signed-in backend client on a private local backend, as the device service sees it.

#include "app/data/supabasebackend.h"
#include "app/device/preferences.h"
#include "supabase/postgrestquery.h"
#include "supabase/realtimeclient.h"
#include "support/localbackend.h"

#include <QMap>
#include <QNetworkAccessManager>

class MemoryPreferences : public kb::Preferences {
public:
    QMap<QString, QString> values;
    std::optional<QString> text(const QString &key) const override {
        return values.contains(key) ? std::optional(values.value(key)) : std::nullopt;
    }
    void setText(const QString &key, const QString &value) override { values[key] = value; }
};

struct DeviceClient {
    // realtimeUrl replaces the backend's address for the realtime socket (a dead port: channel down).
    DeviceClient(kb::test::LocalBackend &backend, const QString &email, QUrl realtimeUrl = {})
        : backend(backend), session(backend.signInAs(email)),
          accessToken(QString::fromUtf8(session.accessToken)),
          rest(kb::supabase::RestConnection{&network, backend.url(),
                                            [this](QNetworkRequest &request) {
                                                request.setRawHeader("apikey", this->backend.key());
                                                request.setRawHeader("Authorization",
                                                                     "Bearer " + accessToken.toUtf8());
                                            },
                                            std::chrono::milliseconds(15000)}) {
        kb::supabase::RealtimeOptions options;
        options.baseUrl = realtimeUrl.isEmpty() ? backend.url() : realtimeUrl;
        options.apiKey = QString::fromUtf8(backend.key());
        options.accessToken = [this] { return accessToken; };
        options.backoff = [](int) { return std::chrono::milliseconds(200); };
        options.pushTimeout = std::chrono::milliseconds(3000);
        realtime = std::make_unique<kb::supabase::RealtimeClient>(options);
    }

    kb::BackendServices services() {
        kb::BackendServices services{rest, realtime.get(), {}, {}, {}};
        services.userId = [this]() -> std::optional<QString> {
            return signedIn ? std::optional(session.userId) : std::nullopt;
        };
        return services;
    }

    kb::test::LocalBackend &backend;
    kb::test::TestSession session;
    QString accessToken;
    QNetworkAccessManager network;
    kb::supabase::PostgrestClient rest;
    std::unique_ptr<kb::supabase::RealtimeClient> realtime;
    bool signedIn = true;
};
