// The simulated ConMon server on any datagrams from a few clients: Connect at every version,
// registrations, subscriptions and messages to a simulated box (whose frames it decodes) and to
// a device that understands none. Nothing crashes, and the server never holds more clients than
// its limit.
#include "ConMonServer.h"
#include "DeviceDescription.h"
#include "FuzzSupport.h"
#include "SimDevice.h"
#include "SimLog.h"

#include <QNetworkDatagram>
#include <QUdpSocket>

namespace {

const char kDevices[] = R"([
  {"name":"Box-1","manufacturer":"Brenmoor","model":"_0000000000000002","box":{}},
  {"name":"Amp","manufacturer":"Brenmoor","model":"_0000000000000001"}])";

QList<sim::DeviceDescription>* g_devices = nullptr;
QList<QUdpSocket*>* g_clients = nullptr;  // where the server's answers land

void setUp()
{
    if (g_devices)
        return;
    fuzz::ensureApp();
    sim::setSimLogEnabled(false);
    g_devices = new QList<sim::DeviceDescription>;
    QString error;
    if (!sim::parseDeviceFile(kDevices, g_devices, &error))
        fuzz::failProperty("the fixture's devices", error);
    g_clients = new QList<QUdpSocket*>;
    for (int i = 0; i < 8; ++i) {
        auto* s = new QUdpSocket;
        if (!s->bind(QHostAddress(QHostAddress::LocalHost), 0))
            std::abort();
        g_clients->append(s);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setUp();
    sim::ConMonServer server;
    sim::ConMonServer::Options options;
    options.port = 0;
    QString error;
    if (!server.listen(options, &error))
        fuzz::failProperty("listen", error);
    QList<sim::SimDevice*> devices;
    for (const sim::DeviceDescription& d : *g_devices) {
        devices.append(new sim::SimDevice(d, &server));
        server.addDevice(devices.last());
    }
    for (const fuzz::Piece& p : fuzz::splitPieces(data, size)) {
        // The low bits pick the client (only ports of our own, so that answers reach no one else).
        QUdpSocket* from = g_clients->at(p.flags & 7);
        server.receiveDatagram(QByteArray(reinterpret_cast<const char*>(p.bytes.data()), int(p.bytes.size())),
                               QHostAddress(QHostAddress::LocalHost), from->localPort());
        if (server.clientCount() > sim::ConMonServer::kMaxClients)
            fuzz::failProperty("more clients than the limit", QString::number(server.clientCount()));
        server.clientsJson();
    }
    for (sim::SimDevice* d : devices)
        server.removeDevice(d);
    for (QUdpSocket* s : *g_clients)
        while (s->hasPendingDatagrams())
            s->receiveDatagram();
    return 0;
}
