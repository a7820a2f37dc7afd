// Waiting in a real event loop: QTest::qWait sleeps between its passes, so a thread that hands
// messages to this one through a blocking queued connection would be held back by the test.
#ifndef KORVEL_TESTS_EVENTWAIT_H
#define KORVEL_TESTS_EVENTWAIT_H

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <functional>

inline bool waitInEventLoop(const std::function<bool()>& done, int timeoutMs)
{
    if (done())
        return true;
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done() || clock.elapsed() > timeoutMs)
            loop.quit();
    });
    check.start(5);
    loop.exec();
    return done();
}

#endif
