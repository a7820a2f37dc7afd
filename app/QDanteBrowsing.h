// QDanteBrowsing: the browsing thread. It owns the Dante API object and the browse component,
// lets the component process its sockets (waiting at most one second per step) and, after the
// changes the component reports, brings the device tree (Device/#Num, Device/<i>/...) of its
// private store "DanteBrowsingMap" up to date and emits infoSend(). The GUI thread copies the
// tree with getInfo().
#ifndef KORVEL_QDANTEBROWSING_H
#define KORVEL_QDANTEBROWSING_H

#include "PaMap.h"

#include <QString>
#include <QThread>

#include <memory>

struct db_browse_network;

class QDanteBrowsing : public QThread
{
    Q_OBJECT
public:
    QDanteBrowsing();
    ~QDanteBrowsing() override;

    // Copies the whole tree into target's node (this store is locked first, then target's).
    // The copy is always a complete tree: the thread puts each new one in place in one step.
    void getInfo(PaMapRef target);

    // Writes the device tree of a network of the browse component below target (which should
    // be empty).
    static void writeTree(PaMapRef target, const struct db_browse_network* network);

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
    struct Private;

    PaMap browsingMap;
    PaMapRef root;
    std::unique_ptr<Private> d;
};

#endif
