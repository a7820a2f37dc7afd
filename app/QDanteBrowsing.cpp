#include "QDanteBrowsing.h"

#include "DanteDeviceTree.h"
#include "dante/dapi.h"
#include "dante/db_browse.h"

#include <QMutex>
#include <QMutexLocker>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

namespace {

const db_browse_types_t kBrowseTypes = 0x3F; // the six DNS-SD kinds, not AES67
const unsigned kMaxSockets = 18;
const db_browse_types_t kRediscoverTypes = 127;
// Steps taken without waiting while answers keep arriving, before the tree is brought up to date
// anyway: a burst of answers makes one update instead of one each, and a steady stream still
// shows.
const int kMaxStepsPerUpdate = 64;

} // namespace

struct QDanteBrowsing::Private
{
    // One processing step: waits for the component's sockets (at most a second, or not at all)
    // and lets it handle what is ready and what expired. *hadInput tells whether a socket of
    // the component was ready.
    aud_error_t processStep(bool mayWait, bool* hadInput);
    void releaseHandles();
    static void networkChanged(db_browse_t* browse);

    db_browse_config_t browseConfig;
    dapi_t* dapi = nullptr;
    db_browse_t* browse = nullptr;
    // Written by stop() in the GUI thread, read by the loop.
    std::atomic<bool> running{false};
    std::atomic<bool> stopRequested{false};
    bool changed = false;
    // Keeps the handles alive while onRediscover() (GUI thread) uses the component.
    QMutex handleMutex;
    // stop() writes to it so that a waiting step ends at once rather than after its second.
    int wakePipe[2] = {-1, -1};
    // What the tree in the store was last made of; only the browsing thread touches it.
    DanteDeviceTree tree;
};

QDanteBrowsing::QDanteBrowsing()
    : browsingMap(QStringLiteral("DanteBrowsingMap")), root(&browsingMap), d(new Private)
{
    db_browse_config_init_defaults(&d->browseConfig);
    if (pipe2(d->wakePipe, O_CLOEXEC | O_NONBLOCK) != 0 || d->wakePipe[0] >= FD_SETSIZE) {
        if (d->wakePipe[0] >= 0) {
            ::close(d->wakePipe[0]);
            ::close(d->wakePipe[1]);
        }
        d->wakePipe[0] = d->wakePipe[1] = -1; // stop() then waits for the step's second
    }
}

QDanteBrowsing::~QDanteBrowsing()
{
    stop();
    if (d->wakePipe[0] >= 0) {
        ::close(d->wakePipe[0]);
        ::close(d->wakePipe[1]);
    }
}

void QDanteBrowsing::getInfo(PaMapRef target)
{
    root.copyTo(target);
}

void QDanteBrowsing::writeTree(PaMapRef target, const db_browse_network_t* network)
{
    DanteDeviceTree().update(target, danteDeviceRecords(network));
}

void QDanteBrowsing::stop()
{
    d->stopRequested = true;
    d->running = false;
    if (d->wakePipe[1] >= 0) {
        const char byte = 1;
        ssize_t written = ::write(d->wakePipe[1], &byte, 1);
        Q_UNUSED(written); // a full pipe already wakes the loop
    }
    // The loop waits at most one second per step, so the thread ends on its own: it is never
    // terminated with handles or the store's lock held.
    wait();
    d->releaseHandles();
}

void QDanteBrowsing::onRediscover()
{
    QMutexLocker lock(&d->handleMutex);
    if (!d->browse)
        return;
    db_browse_rediscover(d->browse, kRediscoverTypes);
}

void QDanteBrowsing::Private::releaseHandles()
{
    QMutexLocker lock(&handleMutex);
    if (browse) {
        db_browse_delete(browse);
        browse = nullptr;
    }
    if (dapi) {
        dapi_delete(dapi);
        dapi = nullptr;
    }
}

void QDanteBrowsing::Private::networkChanged(db_browse_t* component)
{
    static_cast<Private*>(db_browse_get_context(component))->changed = true;
}

void QDanteBrowsing::run()
{
    auto fail = [this](const char* operation, aud_error_t result) {
        char text[AUD_ERRBUF_LEN];
        aud_error_message(result, text);
        emit runError(QString::fromLatin1(operation) + QStringLiteral(": ") + QString::fromLatin1(text));
        d->releaseHandles();
    };
    db_browse_config_init_defaults(&d->browseConfig);
    dapi_t* newDapi = nullptr;
    db_browse_t* newBrowse = nullptr;
    aud_error_t result = dapi_new(&newDapi);
    if (result != AUD_SUCCESS)
        return fail("dapi_new", result);
    {
        QMutexLocker lock(&d->handleMutex);
        d->dapi = newDapi;
    }
    result = db_browse_new(dapi_get_env(d->dapi), kBrowseTypes, &newBrowse);
    if (result != AUD_SUCCESS)
        return fail("db_browse_new", result);
    {
        QMutexLocker lock(&d->handleMutex);
        d->browse = newBrowse;
    }
    result = db_browse_set_max_sockets(d->browse, kMaxSockets);
    if (result != AUD_SUCCESS)
        return fail("db_browse_set_max_sockets", result);
    db_browse_set_network_changed_callback(d->browse, &Private::networkChanged);
    db_browse_set_context(d->browse, d.get());
    result = db_browse_start_config(d->browse, &d->browseConfig);
    if (result != AUD_SUCCESS)
        return fail("db_browse_start_config", result);

    // A stop() that came before the loop began must not be overwritten.
    d->running = !d->stopRequested;
    while (d->running && !d->stopRequested) {
        bool hadInput = false;
        aud_error_t step = d->processStep(true, &hadInput);
        // While answers keep coming, take them in before the tree is brought up to date.
        for (int extra = 0; d->changed && hadInput && extra < kMaxStepsPerUpdate && !d->stopRequested; ++extra)
            step = d->processStep(false, &hadInput);
        if (d->changed) {
            d->changed = false;
            const db_browse_network_t* network = nullptr;
            if (db_browse_get_network(d->browse, &network) == AUD_SUCCESS)
                d->tree.update(root, danteDeviceRecords(network));
            emit infoSend();
        }
        // A step that fails for a lasting reason would otherwise spin.
        if (step != AUD_SUCCESS && step != AUD_ERR_INTERRUPTED)
            QThread::msleep(100);
    }
    d->releaseHandles();
}

aud_error_t QDanteBrowsing::Private::processStep(bool mayWait, bool* hadInput)
{
    *hadInput = false;
    db_browse_sockets_t sockets;
    db_browse_sockets_clear(&sockets);
    struct timeval timeout = {1, 0};
    aud_error_t result = db_browse_get_sockets(browse, &sockets, &timeout);
    if (result != AUD_SUCCESS)
        return result;
    if (timeout.tv_sec >= 1) {
        timeout.tv_sec = 1;
        timeout.tv_usec = 0;
    }
    if (!mayWait)
        timeout = {0, 0};
    const bool idle = sockets.n == 0;
    if (wakePipe[0] >= 0) {
        // The wait is alertable: stop() ends it.
        FD_SET(wakePipe[0], &sockets.read_fds);
        if (wakePipe[0] + 1 > sockets.n)
            sockets.n = wakePipe[0] + 1;
    }
    if (idle && wakePipe[0] < 0) {
        unsigned long ms = (unsigned long)timeout.tv_sec * 1000 + (timeout.tv_usec + 999) / 1000;
        QThread::msleep(ms);
        return db_browse_process(browse, nullptr);
    }
    int ready = select(sockets.n, &sockets.read_fds, &sockets.write_fds, nullptr, &timeout);
    if (ready < 0) {
        result = aud_error_from_system(errno);
        std::printf("Error processing sockets: %s (%d)\n", aud_error_get_name(result), (int)result);
        std::fflush(stdout);
        return result;
    }
    if (wakePipe[0] >= 0 && FD_ISSET(wakePipe[0], &sockets.read_fds)) {
        FD_CLR(wakePipe[0], &sockets.read_fds);
        --ready;
    }
    if (idle)
        return db_browse_process(browse, nullptr);
    if (ready == 0)
        db_browse_sockets_clear(&sockets);
    *hadInput = ready > 0;
    return db_browse_process(browse, &sockets);
}
