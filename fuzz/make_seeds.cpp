// Writes the seed inputs of the fuzz targets that take binary layouts (local protocol
// datagrams, ConMon messages, TXT records), in each target's input form:
//   fuzz_make_seeds CORPUS_DIR       (CORPUS_DIR/<target>/<name> is written)
#include "BoxFrame.h"
#include "DeviceDescription.h"

#include "conmon/conmon_local_protocol.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <cstring>

namespace {

// The corpus directory given on the command line; main sets it before any seed is saved.
QString g_root;

// Writes bytes to g_root/target/name, making the target directory first; a file that will not
// open, or that takes fewer bytes than given, ends the program with status 1.
void save(const char* target, const char* name, const QByteArray& bytes)
{
    QDir().mkpath(g_root + QLatin1Char('/') + QLatin1String(target));
    QFile f(g_root + QLatin1Char('/') + QLatin1String(target) + QLatin1Char('/') + QLatin1String(name));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s/%s\n", target, name);
        std::exit(1);
    }
}

// One piece of a multi-datagram input: flags, 16-bit little-endian length, bytes.
QByteArray piece(uint8_t flags, const uint8_t* data, uint16_t size)
{
    // The length goes low byte first: a size of 300 (0x012C) is written as 0x2C then 0x01.
    QByteArray out;
    out.append(char(flags)).append(char(size & 0xFF)).append(char(size >> 8));
    out.append(reinterpret_cast<const char*>(data), size);
    return out;
}

// The same eight vendor bytes that fuzz_conmon_client puts in its control message request.
const conmon_vendor_id_t kVendor = {{'B', 'r', 'e', 'n', 'm', 'o', 'o', 'r'}};

// A ConMon message: a zero-filled buffer of head plus body size, the head filled by
// conmon_message_head_write with the class, the body size, the seqnum, a fixed sender (the device
// id below with process 7) and kVendor, then the body copied in behind it.
QByteArray message(uint16_t messageClass, const QByteArray& body, uint16_t seqnum)
{
    conmon_instance_id_t source{};
    const uint8_t id[8] = {0x00, 0x1D, 0xC1, 0xFF, 0xFE, 0x00, 0x00, 0x31};
    std::memcpy(source.device_id.data, id, 8);
    source.process_id = 7;
    QByteArray out(CONMON_MESSAGE_HEAD_SIZE + body.size(), '\0');
    conmon_message_head_write(reinterpret_cast<uint8_t*>(out.data()), messageClass,
                              uint16_t(body.size()), seqnum, &source, &kVendor);
    std::memcpy(out.data() + CONMON_MESSAGE_HEAD_SIZE, body.constData(), size_t(body.size()));
    return out;
}

void clientSeeds()
{
    // Each version gets its own seed; index vi is the input's first byte, which fuzz_conmon_client
    // reduces as (vi & 0x7F) % 6 = vi to pick its kVersions entry, and with the top bit clear it
    // connects through conmon_client_connect rather than auto-connect.
    const uint16_t versions[] = {0x1000, 0x1100, 0x1200, 0x1300, 0x1400, 0x1503};
    for (uint8_t vi = 0; vi < 6; ++vi) {
        const uint16_t vers = versions[vi];
        uint8_t buf[CONMON_LOCAL_BUFFER_SIZE];
        uint16_t size = 0;
        QByteArray input(1, char(vi));
        conmon_local_connect_info_t info{};
        std::strcpy(info.dante_device_name, "korvel-host");
        std::strcpy(info.dns_domain_name, "local");
        info.networks.num_networks = 1;
        info.networks.networks[0].interface_index = 1;
        info.networks.networks[0].link_flags = 1;
        info.networks.networks[0].address = 0x0100007F;
        info.networks.networks[0].netmask = 0x000000FF;
        conmon_local_write_connect_response(buf, sizeof buf, vers, 0, &info, &size);
        // Flags 3 set bits 0 and 1, so the fuzzer copies a pending request's seqnum and opcode
        // into the datagram; flags >> 2 is 0, and pending lists the connection slot first whenever
        // it is in use.
        input += piece(3, buf, size);  // answers the Connect
        // The events below keep flags 0, so their own seqnums 1 to 6 and opcodes reach the client
        // unchanged.
        conmon_local_write_networks_changed(buf, sizeof buf, vers, 1, &info.networks, &size);
        input += piece(0, buf, size);
        conmon_local_write_device_name_changed(buf, sizeof buf, vers, 2, "renamed", &size);
        input += piece(0, buf, size);
        conmon_local_write_domain_name_changed(buf, sizeof buf, vers, 3, "example", &size);
        input += piece(0, buf, size);
        conmon_subscription_record_t rec{};
        rec.flags = CONMON_SUBSCRIPTION_FLAG_INSTANCE_ID | CONMON_SUBSCRIPTION_FLAG_ADDRESSES;
        rec.channel_type = CONMON_CHANNEL_TYPE_STATUS;
        std::strcpy(rec.device_name, "Box-1");
        rec.status = 1;
        rec.address_count = 1;
        rec.address_valid_mask = 1;
        rec.addresses[0].address = 0x1F00007F;
        rec.addresses[0].port = 8800;
        conmon_local_write_subscription_list(buf, sizeof buf, vers, 4, CONMON_LOCAL_OPCODE_SUBSCRIPTIONS_CHANGED,
                                             CONMON_LOCAL_STATUS_EVENT, CONMON_CHANNEL_DIRECTION_RX, &rec, 1, &size);
        input += piece(0, buf, size);
        // One status frame, wrapped as a ConMon message with class 0xFFFF, is the body of both
        // channel message forms, the one by channel type and the one by device name.
        const QByteArray reply = message(0xFFFF, sim::replyInfoFrame(sim::ChannelInfo{}), 9);
        conmon_local_write_channel_message(buf, sizeof buf, vers, 5, CONMON_CHANNEL_TYPE_STATUS,
                                           CONMON_CHANNEL_DIRECTION_RX, 0,
                                           reinterpret_cast<const uint8_t*>(reply.constData()),
                                           size_t(reply.size()), &size);
        input += piece(0, buf, size);
        conmon_local_write_named_channel_message(buf, sizeof buf, vers, 6, CONMON_CHANNEL_TYPE_STATUS,
                                                 CONMON_CHANNEL_DIRECTION_RX, "Box-1",
                                                 reinterpret_cast<const uint8_t*>(reply.constData()),
                                                 size_t(reply.size()), &size);
        input += piece(0, buf, size);
        // Responses to the requests made once connected: a subscription list and plain ones.
        conmon_local_write_subscription_list(buf, sizeof buf, vers, 0, CONMON_LOCAL_OPCODE_SUBSCRIBE,
                                             CONMON_LOCAL_STATUS_RESPONSE, CONMON_CHANNEL_DIRECTION_RX, &rec, 1, &size);
        // Flags 3 | (3 << 2) give index 3, so pending picks its waiting[3 % n], and that request's
        // seqnum and opcode replace those written here.
        input += piece(3 | (3 << 2), buf, size);
        conmon_local_write_response(buf, sizeof buf, vers, 0, CONMON_LOCAL_OPCODE_SEND_MESSAGE,
                                    CONMON_LOCAL_STATUS_RESPONSE, &size);
        // Index 5 in the same way: waiting[5 % n].
        input += piece(3 | (5 << 2), buf, size);
        char name[32];
        // %04x names the seed after its version, as in v1503.
        std::snprintf(name, sizeof name, "v%04x", vers);
        save("fuzz_conmon_client", name, input);
        // An older server answering "Invalid size" with its version: the client falls back.
        conmon_local_write_response(buf, sizeof buf, vers, 0, CONMON_LOCAL_OPCODE_CONNECT,
                                    CONMON_LOCAL_STATUS_INVALID_SIZE, &size);
        std::snprintf(name, sizeof name, "v%04x-fallback", vers);
        // The first byte 5 makes the client connect at its last kVersions entry whatever vers is,
        // and flags 3 give the response the seqnum and opcode of the first waiting request.
        save("fuzz_conmon_client", name, QByteArray(1, char(5)) + piece(3, buf, size));
    }
}

// For each version, one input of requests; flags & 7 picks which of fuzz_sim_server's eight client
// sockets sends each datagram, so 8 of these 10 come from client 0, which sends the Connect first.
void serverSeeds()
{
    const uint16_t versions[] = {0x1000, 0x1100, 0x1200, 0x1300, 0x1400, 0x1503};
    for (uint16_t vers : versions) {
        uint8_t buf[CONMON_LOCAL_BUFFER_SIZE];
        uint16_t size = 0;
        QByteArray input;
        conmon_local_write_connect_request(buf, sizeof buf, vers, 1, "KorvelEx", 10, &size);
        input += piece(0, buf, size);
        conmon_local_write_registration(buf, sizeof buf, vers, 2, CONMON_LOCAL_OPCODE_REGISTER,
                                        CONMON_CHANNEL_TYPE_STATUS, CONMON_CHANNEL_DIRECTION_RX, 0, &size);
        input += piece(0, buf, size);
        conmon_local_write_subscription(buf, sizeof buf, vers, 3, CONMON_LOCAL_OPCODE_SUBSCRIBE,
                                        CONMON_CHANNEL_TYPE_STATUS, 0, "", &size);
        input += piece(0, buf, size);
        const QByteArray ask = sim::askInfoFrame(1);
        conmon_local_write_send_message(buf, sizeof buf, vers, 4, CONMON_CHANNEL_TYPE_CONTROL, 1, 0, "Box-1",
                                        0xFFFF, &kVendor, ask.constData(), uint16_t(ask.size()), &size);
        input += piece(0, buf, size);
        sim::ChannelInfo c;
        c.channel = 2;
        c.level = 3;
        c.flags = sim::kFlagPhantom;
        c.name = "Vocal";
        const QByteArray config = sim::configInfoFrame(c);
        conmon_local_write_send_message(buf, sizeof buf, vers, 5, CONMON_CHANNEL_TYPE_CONTROL, 1, 0, "Box-1",
                                        0xFFFF, &kVendor, config.constData(), uint16_t(config.size()), &size);
        input += piece(0, buf, size);
        conmon_local_write_send_message(buf, sizeof buf, vers, 6, CONMON_CHANNEL_TYPE_CONTROL, 1, 0, "Amp",
                                        0xFFFF, &kVendor, ask.constData(), uint16_t(ask.size()), &size);
        // Flags 1: sent from client 1, which sends nothing else in this input, to Amp, the fixture
        // device without a box.
        input += piece(1, buf, size);
        conmon_local_write_send_message(buf, sizeof buf, vers, 7, CONMON_CHANNEL_TYPE_BROADCAST, 0, 0, "",
                                        0x1234, &kVendor, "hello", 5, &size);
        input += piece(0, buf, size);
        conmon_local_write_subscription(buf, sizeof buf, vers, 8, CONMON_LOCAL_OPCODE_SUBSCRIBE,
                                        CONMON_CHANNEL_TYPE_STATUS, 0, "Box-1", &size);
        // Flags 2: a third client, also without a Connect, subscribing to Box-1.
        input += piece(2, buf, size);
        conmon_local_write_device_name_message(buf, sizeof buf, vers, 9, CONMON_LOCAL_OPCODE_SET_DANTE_DEVICE_NAME,
                                               CONMON_LOCAL_STATUS_REQUEST, "renamed", &size);
        input += piece(0, buf, size);
        // The Disconnect ends client 0's sequence.
        conmon_local_write_empty(buf, sizeof buf, vers, 10, CONMON_LOCAL_OPCODE_DISCONNECT,
                                 CONMON_LOCAL_STATUS_REQUEST, &size);
        input += piece(0, buf, size);
        char name[32];
        std::snprintf(name, sizeof name, "v%04x", vers);
        save("fuzz_sim_server", name, input);
    }
}

void channelSeeds()
{
    const QByteArray m = message(0x0001, QByteArray("\x01\x02\x03\x04", 4), 1);
    const auto* p = reinterpret_cast<const uint8_t*>(m.constData());
    save("fuzz_conmon_channels", "metering", piece(0, p, uint16_t(m.size())) + piece(0, p, uint16_t(m.size())));
    // The string literal converts to a QByteArray that stops at its terminating zero, so the body
    // is just the twelve characters.
    const QByteArray serial = message(0x0010, "serial bytes", 2);
    const QByteArray status = message(0xFFFF, sim::replyInfoFrame(sim::ChannelInfo{}), 3);
    // Each piece's flags are 0x80 ORed with a channel type; the serial message goes in twice, once
    // as serial and once as vendor broadcast.
    save("fuzz_conmon_channels", "delivered",
         piece(0x80 | CONMON_CHANNEL_TYPE_SERIAL, reinterpret_cast<const uint8_t*>(serial.constData()), uint16_t(serial.size())) +
             piece(0x80 | CONMON_CHANNEL_TYPE_CONTROL, reinterpret_cast<const uint8_t*>(status.constData()), uint16_t(status.size())) +
             piece(0x80 | CONMON_CHANNEL_TYPE_VENDOR_BROADCAST, reinterpret_cast<const uint8_t*>(serial.constData()), uint16_t(serial.size())));
}

void txtSeeds()
{
    // The two leading bytes are fuzz_txt's limits: 0x40 gives maxChars 64, and 0x01, having bit 0
    // set, gives max 65535; the rest is the encoded record.
    auto record = [](const QList<QByteArray>& items) { return QByteArray("\x40\x01", 2) + sim::encodeTxt(items); };
    save("fuzz_txt", "arc", record({"arcp_vers=4.2.1", "arcp_min=0.2.4", "router_vers=4.0.2", "router_info=\"Dante Via\"",
                                    "mf=Brenmoor", "model=_0000000000000002"}));
    // server_vers is not among fuzz_txt's kKeys, so only its walk over every item reaches it;
    // txtvers and latency_ns below are the same.
    save("fuzz_txt", "cmc", record({"id=001DC1FFFE000031", "process=7", "vid=Brenmoor", "vba=239.254.3.3", "server_vers=4.2.1"}));
    save("fuzz_txt", "via", record({"id=001DC1FF", "process=1", "vers_curr=1.2.0", "vers_min=1.0.0"}));
    save("fuzz_txt", "chan", record({"txtvers=2", "id=1", "rate=48000", "enc=24 32", "latency_ns=1000000"}));
    // Bytes 0 and 0 give maxChars 0 and, with bits 0 and 1 clear, max 0; the record is the single
    // byte 0x00.
    save("fuzz_txt", "empty", QByteArray("\x00\x00\x00", 3));
}

}  // namespace

int main(int argc, char** argv)
{
    // Any argument count other than one ends with status 2 before anything is written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_seeds CORPUS_DIR\n");
        return 2;
    }
    g_root = QString::fromLocal8Bit(argv[1]);
    clientSeeds();
    serverSeeds();
    channelSeeds();
    txtSeeds();
    return 0;
}
