// Runs one program through runProcess and waits. The tests end this host, by killing it or by closing its
// standard input (it then exits normally), to see that nothing the program started outlives it.
//   kb_processhost <program> [arguments…]

#include "app/device/processrunner.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <unistd.h>

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() < 2)
        return 2;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof(buffer)) <= 0)
            QCoreApplication::exit(0);
    });
    // Still under way when the host exits.
    auto run = kb::runProcess(arguments[1], arguments.mid(2), std::nullopt, std::chrono::hours(1));
    return app.exec();
}
