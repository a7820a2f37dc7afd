// Byte layouts of the local ConMon protocol, written by one side and read by the other.
#include "conmon/conmon_local_protocol.h"

#include <QtTest>
#include <arpa/inet.h>
#include <cstring>
#include <vector>

namespace {

// Wraps a raw byte buffer in a QByteArray so that QCOMPARE can compare two layouts byte for byte
// and print both when they differ.
QByteArray bytes(const uint8_t* p, size_t n)
{
    return QByteArray(reinterpret_cast<const char*>(p), int(n));
}

// Builds one connect-info record with two networks that differ by index, so the round-trip test
// can check that the second entry comes back in its own slot.
conmon_local_connect_info_t sampleInfo()
{
    conmon_local_connect_info_t info;
    // Zeroing the whole struct first means every field the encoder leaves out reads back as zero,
    // which the older-version branches of connectResponseRoundTrip rely on.
    std::memset(&info, 0, sizeof info);
    info.server_flags = 1;
    std::strcpy(info.dante_device_name, "Host-PC");
    std::strcpy(info.dns_domain_name, "example.local");
    const uint8_t dev[8] = {1, 2, 3, 4, 5, 6, 7, 0xAB};
    std::memcpy(info.instance_id.device_id.data, dev, 8);
    info.instance_id.process_id = 0x1234;
    info.server_version = {4, 2, 7, 99};
    info.networks.num_networks = 2;
    // For i = 1 this gives interface_index 4, MAC bytes 0x10 to 0x15 and address
    // htonl(0x0A000002). The round-trip test compares these against the decoded second entry.
    for (int i = 0; i < 2; ++i) {
        conmon_network_t& n = info.networks.networks[i];
        n.interface_index = 3 + i;
        n.reserved = 77;
        n.link_flags = 1;
        for (int k = 0; k < 6; ++k)
            n.mac[k] = uint8_t(0x10 * i + k);
        n.link_speed = 1000;
        // Addresses are stored already in network byte order, so the test compares them as opaque
        // values and never converts them back.
        n.address = htonl(0x0A000001 + i);
        n.netmask = htonl(0xFFFFFF00);
        n.gateway = htonl(0x0A0000FE);
        n.dns_server = htonl(0x08080808);
    }
    return info;
}

} // namespace

// QtTest runs each private slot as a test. A slot ending in _data supplies the rows, and the slot
// of the same name without the suffix fetches them with QFETCH.
class TestConmonProtocol : public QObject {
    Q_OBJECT
private slots:
    void registrationLayout()
    {
        uint8_t buf[64];
        uint16_t size = 0;
        // Writes a version 0x1503 registration, checks the exact bytes, then checks that the
        // validator accepts them and that the reader returns the channel type and direction that
        // were passed in.
        QCOMPARE(conmon_local_write_registration(buf, sizeof buf, 0x1503, 7,
                                                 CONMON_LOCAL_OPCODE_REGISTER,
                                                 CONMON_CHANNEL_TYPE_STATUS,
                                                 CONMON_CHANNEL_DIRECTION_RX, 0, &size),
                 AUD_SUCCESS);
        // The expected bytes are compared as a whole against the written buffer. Their count also
        // fixes the message size at 16.
        const uint8_t expect[16] = {0x03, 0x15, 16, 0, 7, 0, 0x00, 0x03, 0, 0, 2, 0, 1, 0, 0, 0};
        QCOMPARE(bytes(buf, size), bytes(expect, 16));
        QCOMPARE(conmon_local_validate(buf, size), uint16_t(CONMON_LOCAL_VALID));
        conmon_local_registration_t r;
        QCOMPARE(conmon_local_read_registration(buf, size, &r), AUD_SUCCESS);
        QCOMPARE(r.channel_type, uint16_t(2));
        QCOMPARE(r.direction, uint16_t(1));
        // before 0x1100 there is no port
        QCOMPARE(conmon_local_write_registration(buf, sizeof buf, 0x1000, 7,
                                                 CONMON_LOCAL_OPCODE_REGISTER, 2, 1, 5, &size),
                 AUD_SUCCESS);
        // The same call with version 0x1000 yields 14 bytes instead of 16. The port argument of 5
        // is not written.
        QCOMPARE(size, uint16_t(14));
    }

    void subscriptionLayout_data()
    {
        QTest::addColumn<int>("vers");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("size");
        // Each row gives a version, a device name and the expected message size. An empty name
        // gives 25 bytes and "Box" gives 28, so the size grows by the name's length. At 0x1000 the
        // size is two bytes smaller, matching the earlier name offset used below.
        QTest::newRow("global 0x1503") << 0x1503 << "" << 25;
        QTest::newRow("named 0x1503") << 0x1503 << "Box" << 28;
        QTest::newRow("named 0x1000") << 0x1000 << "Box" << 26;
        // A 40-character name is cut to 31 bytes, so the size is 25 + 31 = 56.
        QTest::newRow("40 chars cut to 31") << 0x1503 << QString(40, 'x') << 25 + 31;
    }
    void subscriptionLayout()
    {
        QFETCH(int, vers);
        QFETCH(QString, name);
        QFETCH(int, size);
        uint8_t buf[128];
        // Filling the buffer with 0xEE makes any byte the writer skips show up in the zero check
        // below.
        std::memset(buf, 0xEE, sizeof buf);
        uint16_t out = 0;
        QByteArray n = name.toLatin1();
        QCOMPARE(conmon_local_write_subscription(buf, sizeof buf, uint16_t(vers), 9,
                                                 CONMON_LOCAL_OPCODE_SUBSCRIBE, 2, 0, n.constData(),
                                                 &out),
                 AUD_SUCCESS);
        QCOMPARE(int(out), size);
        // The size stored in the header at offset 2 must equal the size the writer returned.
        QCOMPARE(conmon_local_get_u16(buf + 2), uint16_t(size));
        // The name starts at offset 14 from version 0x1100 onward and at 12 before that. For "Box"
        // at 0x1503 the loop checks that bytes 17 through 27 are zero.
        size_t nameAt = vers >= 0x1100 ? 14 : 12;
        for (size_t i = nameAt + std::min<size_t>(n.size(), 31); i < out; ++i)
            QCOMPARE(int(buf[i]), 0);
        QCOMPARE(conmon_local_validate(buf, out), uint16_t(CONMON_LOCAL_VALID));
        conmon_local_subscription_t s;
        QCOMPARE(conmon_local_read_subscription(buf, out, &s), AUD_SUCCESS);
        // The decoded name is at most 31 bytes, so it is compared with the first 31 bytes of the
        // input.
        QCOMPARE(QByteArray(s.device_name), n.left(31));
    }

    void sendMessageLayout()
    {
        uint8_t buf[256];
        uint16_t size = 0;
        uint8_t body[20];
        for (int i = 0; i < 20; ++i)
            body[i] = uint8_t(i + 1);
        conmon_vendor_id_t vendor;
        std::memcpy(vendor.data, "Brenmoor", 8);
        // A control-channel send with target "Box" gives 96 bytes. The decoded fields must match
        // the inputs: timeout, target name, body size and content, and message class.
        QCOMPARE(conmon_local_write_send_message(buf, sizeof buf, 0x1503, 3,
                                                 CONMON_CHANNEL_TYPE_CONTROL, 1, 0, "Box", 0xFFFF,
                                                 &vendor, body, 20, &size),
                 AUD_SUCCESS);
        QCOMPARE(size, uint16_t(96));
        QCOMPARE(conmon_local_validate(buf, size), uint16_t(CONMON_LOCAL_VALID));
        conmon_local_send_message_t m;
        QCOMPARE(conmon_local_read_send_message(buf, size, &m), AUD_SUCCESS);
        QCOMPARE(m.timeout_seconds, 1u);
        QCOMPARE(QByteArray(m.target_name), QByteArray("Box"));
        QCOMPARE(m.body_size, uint16_t(20));
        QCOMPARE(bytes(m.body, 20), bytes(body, 20));
        QCOMPARE(conmon_message_head_get_message_class(m.head), uint16_t(0xFFFF));
        // Checks two fixed bytes inside the message at offset 52 against their expected values.
        QCOMPARE(buf[52 + 2], uint8_t(0));
        QCOMPARE(buf[52 + 3], uint8_t(44));

        // The same body sent on the local channel with no target name gives 56 bytes, 40 fewer
        // than the named control send.
        QCOMPARE(conmon_local_write_send_message(buf, sizeof buf, 0x1503, 3,
                                                 CONMON_CHANNEL_TYPE_LOCAL, 0, 0, nullptr, 0xFFFF,
                                                 &vendor, body, 20, &size),
                 AUD_SUCCESS);
        QCOMPARE(size, uint16_t(56));
        QCOMPARE(conmon_local_validate(buf, size), uint16_t(CONMON_LOCAL_VALID));
    }

    void connectResponseRoundTrip_data()
    {
        QTest::addColumn<int>("vers");
        QTest::addColumn<int>("size");
        // The expected size depends only on the version. 0x1503 and 0x1300 both give 396 bytes,
        // while 0x1100 gives 232.
        QTest::newRow("0x1503") << 0x1503 << 324 + 72;
        QTest::newRow("0x1300") << 0x1300 << 324 + 72;
        QTest::newRow("0x1100") << 0x1100 << 56 + 176;
    }
    void connectResponseRoundTrip()
    {
        QFETCH(int, vers);
        QFETCH(int, size);
        // The buffer is sized to the library's full local buffer, so even the largest connect
        // response fits.
        std::vector<uint8_t> buf(CONMON_LOCAL_BUFFER_SIZE);
        conmon_local_connect_info_t info = sampleInfo();
        uint16_t out = 0;
        QCOMPARE(conmon_local_write_connect_response(buf.data(), buf.size(), uint16_t(vers), 1,
                                                     &info, &out),
                 AUD_SUCCESS);
        QCOMPARE(int(out), size);
        QCOMPARE(conmon_local_validate(buf.data(), out), uint16_t(CONMON_LOCAL_VALID));
        conmon_local_connect_info_t back;
        QCOMPARE(conmon_local_read_connect_response(buf.data(), out, &back), AUD_SUCCESS);
        QCOMPARE(QByteArray(back.dante_device_name), QByteArray("Host-PC"));
        QVERIFY(conmon_instance_id_equal(&back.instance_id, &info.instance_id));
        QCOMPARE(back.networks.num_networks, uint16_t(2));
        QCOMPARE(back.networks.networks[1].interface_index, 4u);
        QCOMPARE(back.networks.networks[1].address, info.networks.networks[1].address);
        QCOMPARE(back.networks.networks[1].link_flags, uint16_t(1));
        // The server version only survives from 0x1400 onward. The 0x1300 row therefore reads
        // build 0, as does the 0x1100 row.
        if (vers >= 0x1400) {
            QCOMPARE(back.server_version.major, uint8_t(4));
            QCOMPARE(back.server_version.build, 99u);
        } else {
            QCOMPARE(back.server_version.build, 0u);
        }
        // The DNS domain and gateway survive from 0x1200 onward. The 0x1100 row reads server_flags
        // and the first gateway as zero, because sampleInfo zeroed them before they were dropped.
        if (vers >= 0x1200) {
            QCOMPARE(QByteArray(back.dns_domain_name), QByteArray("example.local"));
            QCOMPARE(back.networks.networks[0].gateway, info.networks.networks[0].gateway);
        } else {
            QCOMPARE(back.server_flags, uint16_t(0));
            QCOMPARE(back.networks.networks[0].gateway, 0u);
        }
    }

    void validation_data()
    {
        QTest::addColumn<QByteArray>("msg");
        QTest::addColumn<int>("status");
        // Builds a zero-filled datagram of total bytes with a header at the start. The header's
        // size field is passed separately, so it can disagree with the real length.
        auto hdr = [](uint16_t vers, uint16_t size, uint16_t opcode, uint16_t status, int total) {
            QByteArray b(total, 0);
            auto* p = reinterpret_cast<uint8_t*>(b.data());
            conmon_local_header_t h = {vers, size, 1, opcode, status};
            conmon_local_write_header(p, &h);
            return b;
        };
        // Nine bytes are fewer than the 10-byte header, which the "noop response" row shows is a
        // complete valid message on its own.
        QTest::newRow("short") << QByteArray(9, 0) << int(CONMON_LOCAL_STATUS_INVALID_SIZE);
        QTest::newRow("vers 0x2000") << hdr(0x2000, 10, 0, 1, 10)
                                     << int(CONMON_LOCAL_STATUS_INVALID_VERSION);
        // The header claims 12 bytes but only 10 are present, so the validator reports a size
        // error rather than reading past the end.
        QTest::newRow("size mismatch") << hdr(0x1503, 12, 0, 1, 10)
                                       << int(CONMON_LOCAL_STATUS_INVALID_SIZE);
        QTest::newRow("noop response") << hdr(0x1503, 10, 0, 1, 10) << int(CONMON_LOCAL_VALID);
        QTest::newRow("error status") << hdr(0x1503, 10, 0x0400, 13, 10) << int(CONMON_LOCAL_VALID);
        QTest::newRow("unknown opcode") << hdr(0x1503, 10, 0x0777, 1, 10)
                                        << int(CONMON_LOCAL_STATUS_NOT_SUPPORTED);
        QTest::newRow("channel message as response") << hdr(0x1503, 40, 0x0510, 1, 40)
                                                     << int(CONMON_LOCAL_STATUS_INVALID_STATUS);
        QTest::newRow("short channel message") << hdr(0x1503, 30, 0x0510, 2, 30)
                                               << int(CONMON_LOCAL_STATUS_INVALID_SIZE);
        QTest::newRow("networks changed bad count") << hdr(0x1503, 20, 0x0500, 2, 20)
                                                    << int(CONMON_LOCAL_STATUS_INVALID_SIZE);
        QTest::newRow("connect response short") << hdr(0x1503, 100, 0x0100, 1, 100)
                                                << int(CONMON_LOCAL_STATUS_INVALID_SIZE);
        // Overwrites bytes at a fixed offset without changing the total length. Offset 10 is the
        // first byte after the header.
        auto with = [](QByteArray b, int at, QByteArray bytes) {
            b.replace(at, bytes.size(), bytes);
            return b;
        };
        QTest::newRow("register direction 2")
            << with(hdr(0x1503, 16, 0x0300, 0, 16), 10, QByteArray("\x02\x00\x02\x00", 4))
            << int(CONMON_LOCAL_STATUS_INVALID_DATA);
        QTest::newRow("register as event") << hdr(0x1503, 16, 0x0300, 2, 16)
                                           << int(CONMON_LOCAL_STATUS_INVALID_STATUS);
        QTest::newRow("subscribe control") << hdr(0x1503, 25, 0x0310, 0, 25)
                                           << int(CONMON_LOCAL_STATUS_INVALID_DATA);
        QTest::newRow("send type 9")
            << with(hdr(0x1503, 36, 0x0400, 0, 36), 10, QByteArray("\x09\x00", 2))
            << int(CONMON_LOCAL_STATUS_INVALID_DATA);
        // Thirty-two 'n' bytes fill the field after the header with no terminating zero, which the
        // validator rejects as invalid data.
        QTest::newRow("connect request without NUL")
            << with(hdr(0x1503, 44, 0x0100, 0, 44), 10, QByteArray(32, 'n'))
            << int(CONMON_LOCAL_STATUS_INVALID_DATA);
        QTest::newRow("legacy metering empty") << hdr(0x1503, 20, 0x0520, 2, 20)
                                               << int(CONMON_LOCAL_VALID);
        // A head length written at offset 18 is read high byte first. A value that is too small
        // (8) is invalid data. A value of 0x19 (25) runs past the end, since 16 + 25 exceeds the
        // 40-byte datagram, and so counts as a size error instead.
        QTest::newRow("channel message head size 8")
            << with(hdr(0x1503, 40, 0x0510, 2, 40), 16 + 2, QByteArray("\x00\x08", 2))
            << int(CONMON_LOCAL_STATUS_INVALID_DATA);
        QTest::newRow("channel message longer head than datagram")
            << with(hdr(0x1503, 40, 0x0510, 2, 40), 16 + 2, QByteArray("\x00\x19", 2))
            << int(CONMON_LOCAL_STATUS_INVALID_SIZE);
        // A count of one record needs 16 + 72 = 88 bytes (see channelMessagesAndLists), so a
        // 40-byte message with that count fails on size.
        QTest::newRow("subscriptions changed count 1 short")
            << with(hdr(0x1503, 40, 0x0521, 2, 40), 10, QByteArray("\x01\x00", 2))
            << int(CONMON_LOCAL_STATUS_INVALID_SIZE);
    }
    void validation()
    {
        QFETCH(QByteArray, msg);
        QFETCH(int, status);
        // The validator's status is compared as an int with the row's expected value, so one test
        // covers every accept and reject case above.
        QCOMPARE(int(conmon_local_validate(reinterpret_cast<const uint8_t*>(msg.constData()),
                                           size_t(msg.size()))),
                 status);
    }

    void channelMessagesAndLists()
    {
        uint8_t message[CONMON_MESSAGE_MAX_SIZE];
        size_t msize = 0;
        conmon_instance_id_t src = sampleInfo().instance_id;
        conmon_vendor_id_t vendor;
        std::memcpy(vendor.data, "Brenmoor", 8);
        // Builds a channel message from sampleInfo's instance id, then wraps it in a named channel
        // message. Reading it back must give the same name, body size and source instance id.
        QCOMPARE(conmon_message_write(message, sizeof message, 0xFFFF, 5, &src, &vendor, "hello", 5,
                                      &msize),
                 AUD_SUCCESS);
        std::vector<uint8_t> buf(CONMON_LOCAL_BUFFER_SIZE);
        uint16_t size = 0;
        QCOMPARE(conmon_local_write_named_channel_message(buf.data(), buf.size(), 0x1503, 0,
                                                          CONMON_CHANNEL_TYPE_STATUS, 1, "Box",
                                                          message, msize, &size),
                 AUD_SUCCESS);
        QCOMPARE(conmon_local_validate(buf.data(), size), uint16_t(CONMON_LOCAL_VALID));
        conmon_local_channel_message_t cm;
        QCOMPARE(conmon_local_read_channel_message(buf.data(), size, &cm), AUD_SUCCESS);
        QCOMPARE(QByteArray(cm.device_name), QByteArray("Box"));
        QCOMPARE(cm.body_size, uint16_t(5));
        conmon_instance_id_t back;
        conmon_message_head_get_instance_id(cm.head, &back);
        QVERIFY(conmon_instance_id_equal(&back, &src));

        // Zeroing the record first means only the fields set below carry data, so the round trip
        // compares known values only.
        conmon_subscription_record_t rec;
        std::memset(&rec, 0, sizeof rec);
        rec.flags = CONMON_SUBSCRIPTION_FLAG_INSTANCE_ID | CONMON_SUBSCRIPTION_FLAG_ADDRESSES;
        rec.channel_type = 2;
        std::strcpy(rec.device_name, "Box");
        rec.instance_id = src;
        rec.status = CONMON_SUBSCRIPTION_STATUS_UNICAST;
        rec.connection_mask = 3;
        rec.connection_mask2 = 1;
        rec.address_count = 1;
        rec.address_valid_mask = 1;
        rec.addresses[0].address = htonl(0x0A000002);
        rec.addresses[0].port = 8702;
        QCOMPARE(conmon_local_write_subscription_list(buf.data(), buf.size(), 0x1503, 0,
                                                      CONMON_LOCAL_OPCODE_SUBSCRIPTIONS_CHANGED,
                                                      CONMON_LOCAL_STATUS_EVENT, 1, &rec, 1, &size),
                 AUD_SUCCESS);
        // One subscription record adds 72 bytes to the 16-byte list header.
        QCOMPARE(size, uint16_t(16 + 72));
        QCOMPARE(conmon_local_validate(buf.data(), size), uint16_t(CONMON_LOCAL_VALID));
        conmon_local_subscription_list_t list;
        QCOMPARE(conmon_local_read_subscription_list(buf.data(), size, &list), AUD_SUCCESS);
        conmon_subscription_record_t r2;
        // Records are read one at a time by index, using the list that read_subscription_list
        // filled in from the same buffer.
        QCOMPARE(conmon_local_read_subscription_record(buf.data(), size, &list, 0, &r2),
                 AUD_SUCCESS);
        QCOMPARE(QByteArray(r2.device_name), QByteArray("Box"));
        QCOMPARE(r2.addresses[0].port, uint16_t(8702));
        QCOMPARE(r2.connection_mask2, uint8_t(1));
        QCOMPARE(r2.status, uint16_t(CONMON_SUBSCRIPTION_STATUS_UNICAST));
    }

    void names()
    {
        // Status codes map both to display names and to library error codes. 13 gives "Not Found"
        // and AUD_ERR_NOTFOUND, while 8 maps to AUD_ERR_SYSTEM.
        QCOMPARE(QByteArray(conmon_local_status_name(13)), QByteArray("Not Found"));
        QCOMPARE(QByteArray(conmon_local_status_name(0xF000)), QByteArray("Request"));
        QCOMPARE(conmon_local_status_to_error(13), AUD_ERR_NOTFOUND);
        QCOMPARE(conmon_local_status_to_error(8), AUD_ERR_SYSTEM);
        QCOMPARE(QByteArray(conmon_local_opcode_name(0x0511)), QByteArray("Named Channel Message"));
        // An opcode with no entry returns nullptr rather than an empty string, so callers must
        // check before using the name.
        QVERIFY(conmon_local_opcode_name(0x0330) == nullptr);
        QCOMPARE(QByteArray(conmon_channel_type_name(7)), QByteArray("vendor_broadcast"));
    }
};

// Runs the tests without creating an application object. None of these tests needs an event loop.
QTEST_APPLESS_MAIN(TestConmonProtocol)
#include "test_conmon_protocol.moc"
