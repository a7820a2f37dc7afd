// The command line's own ConMon client, driven from the Qt event loop of the calling thread:
// connects to the local server, subscribes to every device's status messages and sends
// control messages in order, holding them back while the client's request table is full.
#ifndef KORVELCTL_CONMONLINK_H
#define KORVELCTL_CONMONLINK_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

struct aud_env;
struct conmon_client;
struct conmon_client_request;
class QSocketNotifier;
class QTimer;

class ConMonLink : public QObject
{
    Q_OBJECT
  public:
    explicit ConMonLink(QObject* parent = nullptr);
    ~ConMonLink() override;

    // Starts connecting to the server at 127.0.0.1:port; ready() or failed() follows.
    void start(quint16 port = 8900);
    bool isReady() const { return subscribed; }

    static constexpr int kConnectTimeoutMs = 3000;

  signals:
    void ready();
    // The connection could not be made (reason in words).
    void failed(QString reason);
    // The server went away after the connection was made.
    void lost();
    void statusMessage(QString deviceName, QString vendorId, QString body);
    // The server does not know the device a message was sent to.
    void deviceUnknown(QString deviceName);

  public slots:
    void send(QString deviceName, QString vendorId, QByteArray data);

  private:
    struct Outgoing {
        QByteArray target;
        QByteArray vendor;
        QByteArray body;
    };
    friend struct ConMonLinkCallbacks;

    void process();
    void watchSocket();
    void flush();
    void fail(const QString& reason);

    aud_env* env = nullptr;
    conmon_client* client = nullptr;
    conmon_client_request* requestId = nullptr;
    QSocketNotifier* notifier = nullptr;
    int watchedSocket = -1;
    QTimer* timer = nullptr;
    quint16 serverPort = 8900;
    bool connecting = false;
    bool subscribed = false;
    bool ended = false;
    QList<Outgoing> pending;
    QHash<quint64, QString> inFlight; // request context -> device name
    quint64 nextContext = 1;
};

#endif
