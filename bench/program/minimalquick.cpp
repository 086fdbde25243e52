// The reference of the start-up benchmark: the least a Qt Quick program can be, one window with one
// text, built in the same tree. Prints the same line as the engine at its first frame.
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickView>
#include <cstdio>

int main(int argc, char **argv) {
    QGuiApplication application(argc, argv);
    QQuickView view;
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(1280, 720);
    QQmlComponent component(view.engine());
    component.setData("import QtQuick\nRectangle { color: \"#010309\"\n"
                      "  Text { anchors.centerIn: parent; color: \"white\"; text: \"Tomevane\" } }\n",
                      QUrl());
    view.setContent(QUrl(), &component, component.create());
    QObject::connect(
        &view, &QQuickWindow::frameSwapped, &view,
        [] {
            std::fputs("kb-engine: first frame\n", stderr);
            std::fflush(stderr);
        },
        static_cast<Qt::ConnectionType>(Qt::DirectConnection | Qt::SingleShotConnection));
    view.show();
    return application.exec();
}
