// The two servers the box window is tested against, behind one face: the scripted stand-in of
// FakeConMonServer.h inside the test, and korvel-sim's ConMon server with its simulated boxes.
// Both hold the box "Box-1" with the same four channels, a second box "Box-2" of the maker, and
// "Odd-Box", which speaks the vendor id "Acmeaudi".
#ifndef KORVEL_TESTS_BOXBACKENDS_H
#define KORVEL_TESTS_BOXBACKENDS_H

#include "BoxWindowDriver.h"
#include "EventWait.h"
#include "FakeConMonServer.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

namespace boxtest {

// Box-1 as both servers start it.
inline ChannelInfo openingChannel(int c)
{
    switch (c) {
    case 0:
        return channelInfo(0, 0, ChannelPhantom, QStringLiteral("Kick"));
    case 1:
        return channelInfo(1, 1, ChannelMute, QStringLiteral("Snare"));
    case 2:
        return channelInfo(2, 2, 0, QStringLiteral("Vocals"));
    default:
        return channelInfo(3, 3, ChannelPhantom | ChannelMute,
                           QStringLiteral("A name of exactly 28 bytes!!"));
    }
}

class BoxBackend
{
public:
    virtual ~BoxBackend() = default;
    // Server up with Box-1 as it starts; false when this backend cannot run here.
    virtual bool begin() = 0;
    virtual void end() {}
    // The port for the ConMon thread, 0 for its default.
    virtual quint16 port() const = 0;
    // The server has taken the client's status subscription.
    virtual bool subscribed() = 0;
    // The ConMon server goes away, and comes back on the same port (the boxes keep their state).
    // Box-1 comes back dropping that many replies (-1: all).
    virtual bool stopServer() = 0;
    virtual bool startServer(int dropReplies = 0) = 0;
    // What the box stores, and how many valid frames it has taken.
    virtual ChannelInfo boxChannel(const QString& box, int channel) = 0;
    virtual int accepted(const QString& box) = 0;
    // As from the box's front panel.
    virtual bool setBoxChannel(const QString& box, const ChannelInfo& info) = 0;
    // The device sends a status message with this body and its own vendor id.
    virtual bool status(const QString& device, const QByteArray& body) = 0;
    // A status message under any name and vendor id; false where the server cannot fake one.
    virtual bool forgedStatus(const QString&, const QByteArray&, const QByteArray&) { return false; }
    virtual bool dropReplies(const QString& box, int n) = 0;
    // Status traffic from many other boxes, until stopTraffic(), which says how much was sent.
    virtual void startTraffic() = 0;
    virtual int stopTraffic() = 0;
};

class ScriptedBackend : public BoxBackend
{
public:
    bool begin() override
    {
        if (!server.start())
            return false;
        server.addBox(QStringLiteral("Box-1"), 1);
        server.addBox(QStringLiteral("Box-2"), 2);
        server.addBox(QStringLiteral("Odd-Box"), 3);
        for (int c = 0; c < 4; ++c)
            server.setBoxChannel(QStringLiteral("Box-1"), openingChannel(c));
        return true;
    }
    void end() override { server.stop(); }
    quint16 port() const override { return server.port(); }
    bool subscribed() override { return server.requestCount(CONMON_LOCAL_OPCODE_SUBSCRIBE) > 0; }
    bool stopServer() override
    {
        lastPort = server.port();
        server.stop();
        return true;
    }
    bool startServer(int drop) override
    {
        server.dropReplies(QStringLiteral("Box-1"), drop);
        return server.start(lastPort);
    }
    ChannelInfo boxChannel(const QString& box, int channel) override
    {
        return server.boxChannel(box, channel);
    }
    int accepted(const QString& box) override { return server.acceptedCount(box); }
    bool setBoxChannel(const QString& box, const ChannelInfo& info) override
    {
        server.setBoxChannel(box, info);
        return true;
    }
    bool status(const QString& device, const QByteArray& body) override
    {
        const uint8_t id = device == QLatin1String("Box-1") ? 1 : device == QLatin1String("Box-2") ? 2 : 3;
        server.pushStatus(device, id, device == QLatin1String("Odd-Box") ? "Acmeaudi" : "Brenmoor",
                          body);
        return true;
    }
    bool forgedStatus(const QString& device, const QByteArray& vendor,
                      const QByteArray& body) override
    {
        server.pushStatus(device, 9, vendor, body);
        return true;
    }
    bool dropReplies(const QString& box, int n) override
    {
        server.dropReplies(box, n);
        return true;
    }
    void startTraffic() override
    {
        streaming = true;
        pushed = 0;
        traffic = std::thread([this] {
            for (int i = 0; streaming; ++i) {
                server.pushStatus(QStringLiteral("Device-%1").arg(i % 64), uint8_t(10 + i % 64),
                                  i % 3 ? "Brenmoor" : "Acme",
                                  replyFrame(channelInfo(uint8_t(i % 4), 1, 0, "Noise")));
                ++pushed;
                // about a thousand a second: far above real traffic, yet within what a loaded
                // test machine takes without losing datagrams
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    int stopTraffic() override
    {
        streaming = false;
        if (traffic.joinable())
            traffic.join();
        return pushed;
    }

    FakeConMonServer server;

private:
    quint16 lastPort = 0;
    std::atomic<bool> streaming{false};
    std::atomic<int> pushed{0};
    std::thread traffic;
};

// korvel-sim: the one scripts/netns-run started, or one this test started itself (after the
// first has been stopped).
class SimulatorBackend : public BoxBackend
{
public:
    SimulatorBackend() : control(qEnvironmentVariable("KORVEL_SIM_CONTROL")) {}
    ~SimulatorBackend() override
    {
        stopTraffic();
        kill();
    }

    bool begin() override
    {
        if (control.isEmpty())
            return false;
        if (!running() && !startServer(0))
            return false;
        bool ok = command("delay Box-1 0") == QLatin1String("OK")
                  && command("drop Box-1 0") == QLatin1String("OK");
        for (int c = 0; c < 4; ++c)
            ok = ok && setBoxChannel(QStringLiteral("Box-1"), openingChannel(c));
        return ok;
    }
    quint16 port() const override
    {
        return quint16(qEnvironmentVariableIntValue("KORVEL_SIM_PORT"));
    }
    bool subscribed() override
    {
        const QString answer = command(QStringLiteral("clients"));
        if (!answer.startsWith(QLatin1String("OK ")))
            return false;
        for (const QJsonValue& c : QJsonDocument::fromJson(answer.mid(3).toUtf8()).array())
            for (const QJsonValue& g : c.toObject().value(QStringLiteral("global")).toArray())
                if (g.toString().compare(QLatin1String("status"), Qt::CaseInsensitive) == 0)
                    return true;
        return false;
    }
    bool stopServer() override
    {
        if (process) {
            kill();
            return true;
        }
        command(QStringLiteral("quit"));
        return waitInEventLoop([this] { return !running(); }, 5000);
    }
    bool startServer(int drop) override
    {
        kill();
        // The device file, with Box-1 silent from the start where asked.
        QFile file(qEnvironmentVariable("KORVEL_SOURCE_DIR") + QStringLiteral("/tests/box/box-devices.json"));
        if (!file.open(QIODevice::ReadOnly))
            return false;
        QJsonObject devices = QJsonDocument::fromJson(file.readAll()).object();
        QJsonArray list = devices.value(QStringLiteral("devices")).toArray();
        for (int i = 0; i < list.size(); ++i) {
            QJsonObject d = list[i].toObject();
            if (d.value(QStringLiteral("name")).toString() == QLatin1String("Box-1")) {
                d[QStringLiteral("drop_replies")] = drop;
                list[i] = d;
            }
        }
        devices[QStringLiteral("devices")] = list;
        static int generation = 0;
        const QString dir = qEnvironmentVariable("KORVEL_NETNS_DIR", QDir::tempPath());
        control = QStringLiteral("%1/box-sim-%2.sock").arg(dir).arg(++generation);
        const QString ready = QStringLiteral("%1/box-sim-%2.ready").arg(dir).arg(generation);
        process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const QString deviceFile = QStringLiteral("%1/box-sim-%2.json").arg(dir).arg(generation);
        QFile out(deviceFile);
        if (!out.open(QIODevice::WriteOnly) || out.write(QJsonDocument(devices).toJson()) < 0)
            return false;
        out.close();
        QStringList args{QStringLiteral("--devices"), deviceFile, QStringLiteral("--no-dnssd"), QStringLiteral("--control"), control,
                         QStringLiteral("--ready-file"), ready, QStringLiteral("--quiet")};
        if (!qEnvironmentVariableIsEmpty("KORVEL_SIM_PORT"))
            args << QStringLiteral("--port") << qEnvironmentVariable("KORVEL_SIM_PORT");
        process->start(qEnvironmentVariable("KORVEL_SIM_EXE"), args);
        if (!process->waitForStarted(5000))
            return false;
        return waitInEventLoop([&] { return QFile::exists(ready); }, 10000) && running();
    }
    ChannelInfo boxChannel(const QString& box, int channel) override
    {
        const QJsonObject ch =
            show(box).value(QStringLiteral("channels")).toArray().at(channel).toObject();
        return channelInfo(uint8_t(channel), uint8_t(ch.value(QStringLiteral("level")).toInt()),
                           uint8_t((ch.value(QStringLiteral("phantom")).toBool() ? ChannelPhantom : 0)
                                   | (ch.value(QStringLiteral("mute")).toBool() ? ChannelMute : 0)),
                           ch.value(QStringLiteral("name")).toString());
    }
    int accepted(const QString& box) override
    {
        return show(box).value(QStringLiteral("accepted")).toInt();
    }
    bool setBoxChannel(const QString& box, const ChannelInfo& info) override
    {
        return command(QStringLiteral("channel %1 %2 %3 %4 %5 \"%6\"")
                           .arg(box)
                           .arg(info.channel)
                           .arg(info.level)
                           .arg(info.flags & ChannelPhantom ? 1 : 0)
                           .arg(info.flags & ChannelMute ? 1 : 0)
                           .arg(readName(info.name, kChannelNameSize)))
            .startsWith(QLatin1String("OK"));
    }
    bool status(const QString& device, const QByteArray& body) override
    {
        return command(QStringLiteral("send %1 status %2")
                           .arg(device, QString::fromLatin1(body.toHex())))
            .startsWith(QLatin1String("OK"));
    }
    bool dropReplies(const QString& box, int n) override
    {
        return command(QStringLiteral("drop %1 %2").arg(box).arg(n)) == QLatin1String("OK");
    }
    void startTraffic() override
    {
        streaming = true;
        sent = 0;
        // As fast as the simulator takes commands: one answer line per command sets the pace.
        traffic = std::thread([this, path = control.toLocal8Bit()] {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, path.constData(), sizeof a.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
                ::close(fd);
                return;
            }
            char buffer[4096];
            for (int i = 0; streaming; ++i) {
                const QByteArray line =
                    QStringLiteral("announce Noise-%1 %2\n").arg(i % noiseDevices + 1).arg(i % 4).toLatin1();
                if (::write(fd, line.constData(), size_t(line.size())) != line.size())
                    break;
                ssize_t n = 0;
                do {
                    n = ::read(fd, buffer, sizeof buffer);
                } while (n > 0 && !std::memchr(buffer, '\n', size_t(n)));
                if (n <= 0)
                    break;
                ++sent;
            }
            ::close(fd);
        });
    }
    int stopTraffic() override
    {
        streaming = false;
        if (traffic.joinable())
            traffic.join();
        return sent;
    }

    QString command(const QString& line) const
    {
        QLocalSocket socket;
        socket.connectToServer(control);
        if (!socket.waitForConnected(3000))
            return QStringLiteral("ERR no simulator");
        socket.write(line.toUtf8() + '\n');
        socket.flush();
        QByteArray answer;
        while (!answer.contains('\n') && socket.waitForReadyRead(5000))
            answer += socket.readAll();
        return QString::fromUtf8(answer).trimmed();
    }
    QJsonObject show(const QString& device) const
    {
        const QString answer = command(QStringLiteral("show ") + device);
        if (!answer.startsWith(QLatin1String("OK ")))
            return QJsonObject();
        return QJsonDocument::fromJson(answer.mid(3).toUtf8()).object();
    }
    bool running() const { return command(QStringLiteral("ping")).startsWith(QLatin1String("OK")); }

    // The traffic comes from the boxes "Noise-1" to "Noise-<noiseDevices>".
    int noiseDevices = 16;
    int trafficSoFar() const { return sent; }

private:
    void kill()
    {
        if (!process)
            return;
        process->kill();
        process->waitForFinished(5000);
        process.reset();
    }

    QString control;
    std::unique_ptr<QProcess> process;
    std::atomic<bool> streaming{false};
    std::atomic<int> sent{0};
    std::thread traffic;
};

} // namespace boxtest

#endif
