// A stand-in application library for the engine and launcher tests. What it does is set by the
// environment:
//   KB_TEST_APP_CONTENT_FILE  put content into the view only once this file exists (at once without it)
//   KB_TEST_APP_EXIT_CODE     once content has been drawn, end the process with this code through the
//                             engine (after a QCoreApplication::exit(3), which the hosts' loops ignore)
//   KB_TEST_APP_REPORT        print which plug-in channels are served and the deep-link receiver's
//                             initial link to standard output
// KbTestAppServices() gives an in-process test the services the engine handed over; KbTestAppForget()
// drops them.
#include <QCoreApplication>
#include <QFile>
#include <QQmlComponent>
#include <QQuickView>
#include <QTimer>
#include <cstdio>
#include <kb_app.h>
#include <string>

namespace {

const KbAppServices *services = nullptr;

void showContent(QQuickView *view) {
    auto *component = new QQmlComponent(view->engine(), view);
    component->setData("import QtQuick\n"
                       "Rectangle { color: \"#1d2b53\"\n"
                       "  Text { objectName: \"test-app-text\"; anchors.centerIn: parent; color: \"white\";"
                       " text: \"stand-in application\" } }\n",
                       QUrl());
    view->setContent(QUrl(), component, component->create());

    bool ok = false;
    const int exitCode = qEnvironmentVariableIntValue("KB_TEST_APP_EXIT_CODE", &ok);
    if (ok) {
        QObject::connect(
            view, &QQuickWindow::frameSwapped, view,
            [exitCode] {
                QCoreApplication::exit(3);
                services->exit(services->context, exitCode);
            },
            static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
    }
}

void report() {
    for (const char *channel : {"kb/deep_link_receiver", "kb/secure_store", "kb/url_opener"})
        std::printf("served %s=%d\n", channel, services->hasChannel(services->context, channel) ? 1 : 0);
    services->invokeMethod(
        services->context, "kb/deep_link_receiver", "getInitialLink", "{}",
        [](void *, const char *result, const char *error, const char *) {
            std::printf("initial-link %s\n", error ? error : result ? result : "(none)");
        },
        nullptr);
    std::fflush(stdout);
}

} // namespace

extern "C" KB_APP_EXPORT void KbAppMain(const KbAppServices *appServices) {
    services = appServices;
    auto *view = static_cast<QQuickView *>(appServices->view);
    if (qEnvironmentVariableIsSet("KB_TEST_APP_REPORT"))
        report();
    const QString contentFile = qEnvironmentVariable("KB_TEST_APP_CONTENT_FILE");
    if (contentFile.isEmpty()) {
        showContent(view);
        return;
    }
    auto *poll = new QTimer(view);
    QObject::connect(poll, &QTimer::timeout, view, [poll, view, contentFile] {
        if (!QFile::exists(contentFile))
            return;
        poll->deleteLater();
        showContent(view);
    });
    poll->start(20);
}

extern "C" KB_APP_EXPORT const KbAppServices *KbTestAppServices() {
    return services;
}

// Forgets the services of an engine that has gone, so that a test can wait for the next one.
extern "C" KB_APP_EXPORT void KbTestAppForget() {
    services = nullptr;
}
