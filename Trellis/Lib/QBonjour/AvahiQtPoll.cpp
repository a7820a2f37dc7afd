/*
 * Runs Avahi's poll callbacks on Qt's event loop. A watch keeps up to two socket notifiers, one
 * for reading and one for writing; they are created or retired as the wanted events change, and
 * each activation records its event before calling Avahi back. A timeout is one single-shot timer,
 * restarted on every update. Freed notifiers and timers are disconnected and deleted later, so
 * Avahi may free them from inside their own callbacks.
 */
#include "AvahiQtPoll.h"

#include <avahi-common/timeval.h>

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

struct AvahiWatch {
    int fd = -1;
    AvahiWatchCallback callback = nullptr;
    void* userdata = nullptr;
    // The event of the latest activation, reported by watch_get_events; zero until a notifier
    // fires.
    AvahiWatchEvent last = AvahiWatchEvent(0);
    QSocketNotifier* in = nullptr;
    QSocketNotifier* out = nullptr;
};

struct AvahiTimeout {
    AvahiTimeoutCallback callback = nullptr;
    void* userdata = nullptr;
    QTimer* timer = nullptr;
};

namespace
{

// A notifier or timer may be freed from inside its own signal: it goes once control is back
// in the event loop.
void retire(QObject* object)
{
    if (!object)
        return;
    if (auto* n = qobject_cast<QSocketNotifier*>(object))
        n->setEnabled(false);
    if (auto* t = qobject_cast<QTimer*>(object))
        t->stop();
    QObject::disconnect(object, nullptr, nullptr, nullptr);
    object->deleteLater();
}

void fire(AvahiWatch* w, AvahiWatchEvent event)
{
    // Set before the callback, so that a watch_get_events call from inside it sees this event.
    w->last = event;
    w->callback(w, w->fd, event, w->userdata);
}

void setEvents(AvahiWatch* w, AvahiWatchEvent events)
{
    auto notifier = [w](QSocketNotifier*& slot, bool wanted, QSocketNotifier::Type type,
                        AvahiWatchEvent event) {
        if (!wanted) {
            retire(slot);
            slot = nullptr;
            return;
        }
        // An existing notifier is kept, so repeating the same events adds no second connection.
        if (slot)
            return;
        slot = new QSocketNotifier(w->fd, type);
        QObject::connect(slot, &QSocketNotifier::activated, [w, event] { fire(w, event); });
    };
    notifier(w->in, events & AVAHI_WATCH_IN, QSocketNotifier::Read, AVAHI_WATCH_IN);
    notifier(w->out, events & AVAHI_WATCH_OUT, QSocketNotifier::Write, AVAHI_WATCH_OUT);
}

AvahiWatch* watchNew(const AvahiPoll*, int fd, AvahiWatchEvent events, AvahiWatchCallback callback,
                     void* userdata)
{
    auto* w = new AvahiWatch;
    w->fd = fd;
    w->callback = callback;
    w->userdata = userdata;
    setEvents(w, events);
    return w;
}

void watchUpdate(AvahiWatch* w, AvahiWatchEvent events)
{
    setEvents(w, events);
}

AvahiWatchEvent watchGetEvents(AvahiWatch* w)
{
    return w->last;
}

void watchFree(AvahiWatch* w)
{
    retire(w->in);
    retire(w->out);
    // retire() has cut the notifiers' connections, so their later deletion no longer reaches w.
    delete w;
}

void timeoutUpdate(AvahiTimeout* t, const struct timeval* tv)
{
    // A null tv means no expiry: the timer stops but stays for a later update.
    if (!tv) {
        t->timer->stop();
        return;
    }
    // avahi_age() is how long ago tv was: negative for a time still to come.
    const AvahiUsec left = -avahi_age(tv);
    // Rounded up to whole milliseconds and clamped to one day: 1500 µs left gives (1500 + 999) /
    // 1000 = 2 ms, and a time already past gives 0.
    t->timer->start(int(qBound<AvahiUsec>(0, (left + 999) / 1000, 24 * 3600 * 1000)));
}

AvahiTimeout* timeoutNew(const AvahiPoll*, const struct timeval* tv, AvahiTimeoutCallback callback,
                         void* userdata)
{
    auto* t = new AvahiTimeout;
    t->callback = callback;
    t->userdata = userdata;
    t->timer = new QTimer;
    t->timer->setSingleShot(true);
    QObject::connect(t->timer, &QTimer::timeout, [t] { t->callback(t, t->userdata); });
    timeoutUpdate(t, tv);
    return t;
}

void timeoutFree(AvahiTimeout* t)
{
    retire(t->timer);
    delete t;
}

} // namespace

AvahiQtPoll::AvahiQtPoll()
{
    poll.userdata = this;
    poll.watch_new = &watchNew;
    poll.watch_update = &watchUpdate;
    poll.watch_get_events = &watchGetEvents;
    poll.watch_free = &watchFree;
    poll.timeout_new = &timeoutNew;
    poll.timeout_update = &timeoutUpdate;
    poll.timeout_free = &timeoutFree;
}

AvahiQtPoll::~AvahiQtPoll() = default;
