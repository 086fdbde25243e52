#include "gateway/siteservice.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

namespace kb::gateway {

std::optional<HttpResponse> SiteService::handle(const HttpRequest &request) {
    if (request.method != "GET" && request.method != "HEAD")
        return std::nullopt;
    if (request.path == "/auth/callback")
        return callback(request);
    if (request.path.startsWith("/downloads/"))
        return download(request.path.mid(int(qstrlen("/downloads/"))));
    return std::nullopt;
}

HttpResponse SiteService::callback(const HttpRequest &request) {
    const QString code = queryValue(request.query, "code");
    if (queryValue(request.query, "desktop") == "1") {
        // The app's one-shot listener: with the code, or without one when sign-in failed or was cancelled.
        QUrl target(_config.desktopCallbackUrl);
        if (!code.isEmpty()) {
            QUrlQuery query;
            query.addQueryItem("code", QString::fromLatin1(QUrl::toPercentEncoding(code)));
            target.setQuery(query);
        }
        return HttpResponse::redirect(target.toString(QUrl::FullyEncoded).toUtf8());
    }
    const QString message = code.isEmpty() ? QStringLiteral("Sign-in was cancelled. You can close this tab.")
                                           : QStringLiteral("You are signed in. You can close this tab.");
    return HttpResponse::html(200,
                              ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Tomevane</title>"
                               "</head><body><p>" +
                               message.toHtmlEscaped() + "</p></body></html>\n")
                                  .toUtf8());
}

HttpResponse SiteService::download(const QString &fileName) {
    // Plain file names only: no folders, no hidden files, nothing that climbs out of the folder.
    static const QRegularExpression plainName(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._+-]*$"));
    const HttpResponse notFound = HttpResponse::json(404, "{\"message\":\"Not found\"}");
    if (!plainName.match(fileName).hasMatch() || fileName.contains(".."))
        return notFound;
    const QString path = QDir(_config.downloadsDir).filePath(fileName);
    if (!QFileInfo(path).isFile() || !QFileInfo(path).isReadable())
        return notFound;
    // Installers run to hundreds of megabytes: they are sent from disk as the peer takes them.
    HttpResponse response;
    response.status = 200;
    response.bodyFile = path;
    response.setHeader("Content-Type",
                       fileName.endsWith(".json") ? "application/json" : "application/octet-stream");
    response.setHeader("Cache-Control", "no-cache");
    return response;
}

} // namespace kb::gateway
