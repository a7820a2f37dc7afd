// Avahi's poll interface on the Qt event loop of the calling thread, so that an Avahi client
// needs no thread of its own: watches become socket notifiers and timeouts single-shot timers.
#ifndef TRELLIS_AVAHIQTPOLL_H
#define TRELLIS_AVAHIQTPOLL_H

#include <avahi-common/watch.h>

class AvahiQtPoll
{
  public:
    AvahiQtPoll();
    // Every watch and timeout must have been freed (by freeing the client) before.
    ~AvahiQtPoll();
    AvahiQtPoll(const AvahiQtPoll&) = delete;
    AvahiQtPoll& operator=(const AvahiQtPoll&) = delete;

    const AvahiPoll* api() const { return &poll; }

  private:
    AvahiPoll poll;
};

#endif
