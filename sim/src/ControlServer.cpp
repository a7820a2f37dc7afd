#include "ControlServer.h"

#include "SimLog.h"
#include "Simulator.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QSocketNotifier>

#include <unistd.h>

#include <cstdio>
#include <memory>

namespace sim {

// A device list for "add" fits easily; anything longer is not a command.
constexpr int kMaxLine = 1 << 20;
// Commands run one at a time; a peer that sends far ahead of the answers is not a client.
constexpr int kMaxPending = 4 * kMaxLine;
constexpr int kMaxQueuedLines = 10000;

// Whether the unanswered input has outgrown what a well-behaved peer sends.
bool tooMuch(const QByteArray& buffer, QString* why)
{
    if (buffer.size() > kMaxPending) {
        *why = QStringLiteral("more than %1 bytes of commands waiting").arg(kMaxPending);
        return true;
    }
    if (buffer.size() - (buffer.lastIndexOf('\n') + 1) > kMaxLine) {
        *why = QStringLiteral("line longer than %1 bytes").arg(kMaxLine);
        return true;
    }
    return false;
}

struct ControlServer::Peer {
    QPointer<QLocalSocket> socket;
    QByteArray buffer;
    bool busy = false;
};

ControlServer::ControlServer(Simulator* simulator, QObject* parent)
    : QObject(parent), simulator_(simulator)
{
}

ControlServer::~ControlServer()
{
    if (server_) {
        server_->close();
        QFile::remove(path_);
    }
}

bool ControlServer::listen(const QString& path, QString* error)
{
    path_ = path;
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(path);  // a stale socket of an earlier run
    if (!server_->listen(path)) {
        *error = QStringLiteral("cannot listen on %1: %2").arg(path, server_->errorString());
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, &ControlServer::onConnection);
    simLog(QStringLiteral("control socket %1").arg(path));
    return true;
}

void ControlServer::onConnection()
{
    while (QLocalSocket* s = server_->nextPendingConnection()) {
        auto peer = std::make_shared<Peer>();
        peer->socket = s;
        connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
        connect(s, &QLocalSocket::readyRead, this, [this, peer] {
            if (!peer->socket)
                return;
            peer->buffer += peer->socket->readAll();
            QString why;
            if (tooMuch(peer->buffer, &why)) {
                simLog(QStringLiteral("control: %1, connection closed").arg(why));
                peer->buffer.clear();
                peer->socket->abort();
                return;
            }
            pump(peer);
        });
        // Keep the peer alive as long as its socket.
        connect(s, &QObject::destroyed, this, [peer] { peer->socket = nullptr; });
    }
}

void ControlServer::pump(const std::shared_ptr<Peer>& peer)
{
    // Commands of one connection run one after the other: an answer may come later.
    while (!peer->busy && peer->socket) {
        const int nl = peer->buffer.indexOf('\n');
        if (nl < 0)
            return;
        const QString line = QString::fromUtf8(peer->buffer.left(nl));
        peer->buffer.remove(0, nl + 1);
        if (line.trimmed().isEmpty())
            continue;
        peer->busy = true;
        // The answer may come after the connection is gone; the peer lives until then.
        std::shared_ptr<Peer> keep = peer;
        QPointer<QLocalSocket> socket = peer->socket;
        simulator_->execute(line, [this, keep, socket](const QString& answer) {
            if (socket) {
                socket->write(answer.toUtf8() + '\n');
                socket->flush();
                if (socket->bytesToWrite() > kMaxPending) {
                    simLog(QStringLiteral("control: peer reads no answers, connection closed"));
                    keep->buffer.clear();
                    socket->abort();
                }
            }
            keep->busy = false;
            // Later answers arrive from the event loop; go on with the queued commands then.
            QMetaObject::invokeMethod(this, [this, keep] { pump(keep); }, Qt::QueuedConnection);
        });
    }
}

void ControlServer::readStdin()
{
    stdinNotifier_ = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(stdinNotifier_, &QSocketNotifier::activated, this, [this] {
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            stdinNotifier_->setEnabled(false);
            emit stdinClosed();
            return;
        }
        stdinBuffer_.append(buf, int(n));
        int nl;
        while ((nl = stdinBuffer_.indexOf('\n')) >= 0) {
            if (stdinDiscarding_)
                stdinDiscarding_ = false;  // the end of an over-long line
            else if (stdinQueue_.size() >= kMaxQueuedLines)
                answerStdin(QStringLiteral("ERR more than %1 commands waiting").arg(kMaxQueuedLines));
            else
                stdinQueue_.append(QString::fromUtf8(stdinBuffer_.left(nl)));
            stdinBuffer_.remove(0, nl + 1);
        }
        if (stdinBuffer_.size() > kMaxLine) {
            // Its answer comes now, out of turn; the rest of the line is dropped as it arrives.
            if (!stdinDiscarding_)
                answerStdin(QStringLiteral("ERR line longer than %1 bytes").arg(kMaxLine));
            stdinDiscarding_ = true;
            stdinBuffer_.clear();
        }
        pumpStdin();
    });
}

void ControlServer::pumpStdin()
{
    while (!stdinBusy_ && !stdinQueue_.isEmpty()) {
        const QString line = stdinQueue_.takeFirst();
        if (line.trimmed().isEmpty())
            continue;
        stdinBusy_ = true;
        simulator_->execute(line, [this](const QString& answer) {
            answerStdin(answer);
            stdinBusy_ = false;
            QMetaObject::invokeMethod(this, [this] { pumpStdin(); }, Qt::QueuedConnection);
        });
    }
}

void ControlServer::answerStdin(const QString& answer)
{
    std::fputs((answer + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

}  // namespace sim
