// A bare local-protocol client for tests: a UDP socket on 127.0.0.1, requests built with the
// shared codec, and every datagram from the server kept in arrival order.
#pragma once

#include "conmon/conmon_local_protocol.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <cstring>

class RawConMonClient {
public:
    explicit RawConMonClient(quint16 serverPort) : port_(serverPort)
    {
        socket_.bind(QHostAddress(QHostAddress::LocalHost), 0);
    }

    quint16 localPort() const { return socket_.localPort(); }
    uint16_t nextSeqnum() const { return seqnum_; }

    // Sends a whole datagram; patches in the next seqnum unless told not to.
    uint16_t send(QByteArray msg, bool setSeqnum = true)
    {
        uint16_t seq = 0;
        if (setSeqnum && msg.size() >= CONMON_LOCAL_HEADER_SIZE) {
            seq = seqnum_++;
            if (seqnum_ == 0)
                seqnum_ = 1;
            conmon_local_set_seqnum(reinterpret_cast<uint8_t*>(msg.data()), seq);
        }
        socket_.writeDatagram(msg, QHostAddress(QHostAddress::LocalHost), port_);
        return seq;
    }

    // Reads what arrived, running the event loop (the server may live in this process).
    void pump(int ms = 10)
    {
        QCoreApplication::processEvents(QEventLoop::AllEvents, ms);
        if (!socket_.hasPendingDatagrams())
            socket_.waitForReadyRead(5);
        while (socket_.hasPendingDatagrams())
            received_.append(socket_.receiveDatagram().data());
    }

    // The first received datagram that is not an event and carries seqnum; removed from the
    // queue. Empty after the time-out.
    QByteArray waitResponse(uint16_t seqnum, int timeoutMs = 3000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            for (int i = 0; i < received_.size(); ++i) {
                conmon_local_header_t h;
                const QByteArray& d = received_[i];
                if (conmon_local_read_header(bytes(d), size_t(d.size()), &h) != AUD_SUCCESS)
                    continue;
                if ((h.status & CONMON_LOCAL_STATUS_MASK) != CONMON_LOCAL_STATUS_EVENT &&
                    h.seqnum == seqnum)
                    return received_.takeAt(i);
            }
            pump();
        }
        return {};
    }

    // Sends a NOOP and waits for its answer: whatever the server sent before it has arrived.
    bool barrier()
    {
        uint8_t buf[16];
        uint16_t size = 0;
        conmon_local_write_empty(buf, sizeof buf, CONMON_LOCAL_VERSION_CURRENT, 0,
                                 CONMON_LOCAL_OPCODE_NULL, CONMON_LOCAL_STATUS_REQUEST, &size);
        return !waitResponse(send(QByteArray(reinterpret_cast<char*>(buf), size))).isEmpty();
    }

    // Events received so far (optionally only those of one opcode), removed from the queue.
    QList<QByteArray> takeEvents(int opcode = -1)
    {
        QList<QByteArray> out;
        for (int i = 0; i < received_.size();) {
            conmon_local_header_t h;
            const QByteArray& d = received_[i];
            if (conmon_local_read_header(bytes(d), size_t(d.size()), &h) == AUD_SUCCESS &&
                (h.status & CONMON_LOCAL_STATUS_MASK) == CONMON_LOCAL_STATUS_EVENT &&
                (opcode < 0 || h.opcode == opcode))
                out.append(received_.takeAt(i));
            else
                ++i;
        }
        return out;
    }

    QList<QByteArray>& received() { return received_; }

    static const uint8_t* bytes(const QByteArray& b) { return reinterpret_cast<const uint8_t*>(b.constData()); }
    static conmon_local_header_t header(const QByteArray& b)
    {
        conmon_local_header_t h{};
        conmon_local_read_header(bytes(b), size_t(b.size()), &h);
        return h;
    }

    // ---- request builders --------------------------------------------------------------
    static QByteArray connectRequest(const char* name, uint16_t vers = CONMON_LOCAL_VERSION_CURRENT)
    {
        uint8_t buf[64];
        uint16_t size = 0;
        conmon_local_write_connect_request(buf, sizeof buf, vers, 0, name, 0, &size);
        return QByteArray(reinterpret_cast<char*>(buf), size);
    }
    static QByteArray registration(uint16_t opcode, uint16_t type, uint16_t direction)
    {
        uint8_t buf[32];
        uint16_t size = 0;
        conmon_local_write_registration(buf, sizeof buf, CONMON_LOCAL_VERSION_CURRENT, 0, opcode,
                                        type, direction, 0, &size);
        return QByteArray(reinterpret_cast<char*>(buf), size);
    }
    static QByteArray subscription(uint16_t opcode, uint16_t type, const char* device = "")
    {
        uint8_t buf[64];
        uint16_t size = 0;
        conmon_local_write_subscription(buf, sizeof buf, CONMON_LOCAL_VERSION_CURRENT, 0, opcode,
                                        type, 0, device, &size);
        return QByteArray(reinterpret_cast<char*>(buf), size);
    }
    static QByteArray sendMessage(uint16_t type, const char* target, const QByteArray& body,
                                  const char* vendor = "Brenmoor", uint16_t messageClass = 0xFFFF)
    {
        static uint8_t buf[CONMON_LOCAL_BUFFER_SIZE];
        conmon_vendor_id_t v{};
        std::memcpy(v.data, vendor, qMin<size_t>(8, std::strlen(vendor)));
        uint16_t size = 0;
        conmon_local_write_send_message(buf, sizeof buf, CONMON_LOCAL_VERSION_CURRENT, 0, type, 1,
                                        0, target, messageClass, &v, body.constData(),
                                        uint16_t(body.size()), &size);
        return QByteArray(reinterpret_cast<char*>(buf), size);
    }
    static QByteArray empty(uint16_t opcode, uint16_t status = CONMON_LOCAL_STATUS_REQUEST)
    {
        uint8_t buf[16];
        uint16_t size = 0;
        conmon_local_write_empty(buf, sizeof buf, CONMON_LOCAL_VERSION_CURRENT, 0, opcode, status, &size);
        return QByteArray(reinterpret_cast<char*>(buf), size);
    }

    // Connect, then wait for the answer; returns the Connect response (empty on time-out).
    QByteArray connectAs(const char* name, uint16_t vers = CONMON_LOCAL_VERSION_CURRENT)
    {
        return waitResponse(send(connectRequest(name, vers)));
    }
    // A request and its answer's status (or -1 without an answer).
    int call(const QByteArray& request)
    {
        const QByteArray r = waitResponse(send(request));
        return r.isEmpty() ? -1 : int(header(r).status & CONMON_LOCAL_STATUS_MASK);
    }

private:
    QUdpSocket socket_;
    quint16 port_;
    uint16_t seqnum_ = 1;
    QList<QByteArray> received_;
};
