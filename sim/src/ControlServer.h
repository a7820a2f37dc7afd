// The simulator's control channel: text command lines over a local (Unix) socket, and
// optionally over standard input. One answer line per command, in order.
#pragma once

#include <QObject>
#include <QStringList>

#include <memory>

class QLocalServer;
class QLocalSocket;
class QSocketNotifier;

namespace sim {

class Simulator;

class ControlServer : public QObject {
    Q_OBJECT
public:
    ControlServer(Simulator* simulator, QObject* parent = nullptr);
    ~ControlServer() override;

    bool listen(const QString& path, QString* error);
    void readStdin();  // commands from standard input, answers on standard output

signals:
    void stdinClosed();

private:
    struct Peer;
    void onConnection();
    void pump(const std::shared_ptr<Peer>& peer);

    Simulator* simulator_;
    QLocalServer* server_ = nullptr;
    QString path_;
    QSocketNotifier* stdinNotifier_ = nullptr;
    QByteArray stdinBuffer_;
    bool stdinBusy_ = false;
    bool stdinDiscarding_ = false;  // within a line too long to be a command
    QStringList stdinQueue_;
    void pumpStdin();
    void answerStdin(const QString& answer);
};

}  // namespace sim
