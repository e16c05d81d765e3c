#include "devbackend/DevBackend.h"

#include <QFile>
#include <QJsonDocument>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcDevBackend)

namespace vt::devbackend {

// The small web application: fixed files only, so no request path reaches the file system.
HttpResponse DevBackend::handleWeb(const HttpRequest &request)
{
    HttpResponse r;
    const QString &p = request.path;
    // The file is read anew on each request, so an edited file shows up on the next reload. One
    // that cannot be opened becomes a 404 with an install hint.
    auto file = [&](const QString &path, const QByteArray &type) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return HttpResponse::bytes(404, "missing: run devbackend/install-web-deps\n", "text/plain; charset=utf-8");
        return HttpResponse::bytes(200, f.readAll(), type);
    };
    if (request.method != "GET") {
        r = HttpResponse::bytes(405, "method not allowed\n", "text/plain; charset=utf-8");
    } else if (p.isEmpty() || p == QLatin1String("index.html") || p == QLatin1String("org-files")
               || p.startsWith(QLatin1String("org-files/"))) {
        r = file(m_config.webDir + QStringLiteral("/index.html"), "text/html; charset=utf-8");
    } else if (p == QLatin1String("app.js")) {
        r = file(m_config.webDir + QStringLiteral("/app.js"), "text/javascript; charset=utf-8");
    } else if (p == QLatin1String("app.css")) {
        r = file(m_config.webDir + QStringLiteral("/app.css"), "text/css; charset=utf-8");
    } else if (p == QLatin1String("vendor/supabase.js")) {
        r = file(m_config.webDir + QStringLiteral("/node_modules/@supabase/supabase-js/dist/umd/supabase.js"),
                 "text/javascript; charset=utf-8");
    } else if (p == QLatin1String("config.js")) {
        // Built per request, so the page gets the API address this backend is using.
        const QJsonObject cfg{{QStringLiteral("apiBaseUrl"), apiBaseUrl().toString()},
                              {QStringLiteral("publishableKey"), QString::fromUtf8(m_config.publishableKey)}};
        r = HttpResponse::bytes(200, "window.VANTREL_CONFIG = " + QJsonDocument(cfg).toJson(QJsonDocument::Compact) + ";\n",
                                "text/javascript; charset=utf-8");
    } else {
        r = HttpResponse::bytes(404, "not found\n", "text/plain; charset=utf-8");
    }
    r.withHeader("Cache-Control", "no-store");
    qCInfo(lcDevBackend, "web %s /%s -> %d", request.method.constData(), qPrintable(p), r.status);
    return r;
}

} // namespace vt::devbackend
