// korvelctl: the command-line companion of Korvel. Qt Core only, so it runs on a headless
// machine over SSH.
#include "KorvelCtl.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace
{

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    // Nothing else is safe in a signal handler; the event loop reads the pipe.
    ssize_t written = ::write(signalPipe[1], &byte, 1);
    (void)written;
}

} // namespace

int main(int argc, char* argv[])
{
    // The dns_sd compatibility layer greets every program on standard error otherwise.
    setenv("AVAHI_COMPAT_NOWARN", "1", 0);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korvelctl"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KORVEL_VERSION));

    KorvelCtl ctl(QCoreApplication::arguments());
    QObject::connect(
        &ctl, &KorvelCtl::done, &app, [](int code) { QCoreApplication::exit(code); },
        Qt::QueuedConnection);

    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        struct sigaction action = {};
        action.sa_handler = &onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &ctl, [&ctl] {
            char buffer[16];
            while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
            }
            ctl.interrupt();
        });
    }
    // Writes into a closed pipe (korvelctl list | head) end the program without a signal.
    std::signal(SIGPIPE, SIG_IGN);

    QMetaObject::invokeMethod(&ctl, &KorvelCtl::start, Qt::QueuedConnection);
    return app.exec();
}
