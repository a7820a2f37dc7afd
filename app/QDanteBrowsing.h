// QDanteBrowsing: the browsing thread. It owns the Dante API object and the browse component,
// lets the component process its sockets (waiting at most one second per step) and, after each
// change the component reports, rewrites the device tree (Device/#Num, Device/<i>/...) in its
// private store "DanteBrowsingMap" and emits infoSend(). The GUI thread copies the tree with
// getInfo().
#ifndef KORVEL_QDANTEBROWSING_H
#define KORVEL_QDANTEBROWSING_H

#include "PaMap.h"
#include "dante/db_browse.h"
#include "dante/dapi.h"

#include <QMutex>
#include <QString>
#include <QThread>

#include <atomic>

class QDanteBrowsing : public QThread
{
    Q_OBJECT
public:
    QDanteBrowsing();
    ~QDanteBrowsing() override;

    // Copies the whole tree into target's node (this store is locked first, then target's).
    void getInfo(PaMapRef target);

    // Text forms of the tree's values.
    static QString typeText(uint types);
    static QString versionText(const db_browse_version_t& version);
    static QString deviceIdText(const db_browse_id64_t& id);
    static QString instanceIdText(const db_browse_instance_id_t& id);
    static QString identifierText(const db_browse_id64_t& id);
    static QString vendorIdText(const db_browse_id64_t& id);
    static QString addressText(uint32_t addressInAdvertisedOrder);
    // Writes the device tree of the component's network below target (which should be empty).
    static void writeTree(PaMapRef target, const db_browse_network_t* network);

signals:
    void infoSend();
    void runError(QString errorString);

public slots:
    // Ends the loop (within one processing step), waits for the thread and releases what is left.
    void stop();
    // Asks the component for one rediscovery query of every kind.
    void onRediscover();

protected:
    void run() override;

private:
    static void networkChanged(db_browse_t* browse);
    aud_error_t processStep();
    void rewriteTree();
    void releaseHandles();
    void reportError(const char* operation, aud_error_t result);

    PaMap browsingMap;
    PaMapRef root;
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
};

#endif
