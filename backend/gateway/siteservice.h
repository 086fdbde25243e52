#pragma once

// The maker's web site pages the desktop client needs: the sign-in callback page that forwards the
// browser to the app's loopback listener, and the release manifest and installers under /downloads/.

#include "gateway/config.h"
#include "gateway/http.h"

namespace kb::gateway {

class SiteService {
public:
    explicit SiteService(const GatewayConfig &config) : _config(config) {}

    // nullopt when the path is not a site page
    std::optional<HttpResponse> handle(const HttpRequest &request);

private:
    HttpResponse callback(const HttpRequest &request);
    HttpResponse download(const QString &fileName);

    const GatewayConfig &_config;
};

} // namespace kb::gateway
