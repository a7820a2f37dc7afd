// The box's frame text on both sides (the program's codec and the simulated box): any text is
// decoded without harm, what decodes packs back to a frame that decodes to the same packet, the
// two sides write identical frames, and a frame the strict box accepts the program reads alike.
#include "BoxCodec.h"
#include "BoxFrame.h"
#include "FuzzSupport.h"

namespace {

QString hex(const QByteArray& b)
{
    return QString::fromLatin1(b.toHex());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ensureApp();
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));

    // The input as frame text.
    const QByteArray appPacket = unpackFrame(QString::fromLatin1(bytes));
    renderBoxFrame(bytes);
    if (!appPacket.isEmpty() && unpackFrame(packFrame(appPacket)) != appPacket)
        fuzz::failProperty("program: a decoded packet does not survive packing", hex(bytes));
    QByteArray simPacket;
    QString why;
    if (sim::unpackFrame(bytes, &simPacket, &why)) {
        if (simPacket != appPacket)
            fuzz::failProperty("the box accepts a frame the program reads otherwise",
                               hex(bytes) + QStringLiteral(" box ") + hex(simPacket) +
                                   QStringLiteral(" program ") + hex(appPacket));
    } else if (why.isEmpty()) {
        fuzz::failProperty("the box refuses a frame without saying why", hex(bytes));
    }

    // The input as a packet.
    if (!bytes.isEmpty()) {
        const QString frame = packFrame(bytes);
        if (frame.toLatin1() != sim::packFrame(bytes))
            fuzz::failProperty("the two sides write different frames", hex(bytes));
        if (unpackFrame(frame) != bytes)
            fuzz::failProperty("program: a packet does not survive its frame", hex(bytes));
        QByteArray back;
        if (!sim::unpackFrame(frame.toLatin1(), &back, &why) || back != bytes)
            fuzz::failProperty("box: a packet does not survive its frame", hex(bytes) + QLatin1Char(' ') + why);
    }

    // A channel record: the box keeps the name up to its first zero byte.
    if (bytes.size() >= sim::kChannelInfoSize) {
        const QByteArray record = bytes.left(sim::kChannelInfoSize);
        const sim::ChannelInfo info = sim::ChannelInfo::decode(record);
        QByteArray expected = record;
        const int nul = record.indexOf('\0', 4);
        if (nul >= 0)
            expected.replace(nul, expected.size() - nul, QByteArray(expected.size() - nul, '\0'));
        if (info.encode() != expected)
            fuzz::failProperty("box: a channel record does not survive decoding", hex(record));
        if (!(sim::ChannelInfo::decode(info.encode()) == info))
            fuzz::failProperty("box: a channel record does not survive encoding", hex(record));
    }
    return 0;
}
