/*
 * Holds a window's owner name and optional decoder, and carries its sent, received and message
 * signals to any log that has it attached.
 */
#include "PiResolver.h"

#include <QMetaType>

PiDecoder::~PiDecoder() = default;

PiResolver::PiResolver(QString ownerName, PiDecoder* textDecoder, QObject* parent)
    : QObject(parent),
      owner(ownerName),
      decoder(textDecoder)
{
    // The signals name the enums unqualified; queued connections look them up by that name.
    qRegisterMetaType<PiResolver::DataType>("DataType");
    qRegisterMetaType<PiResolver::MassageType>("MassageType");
    qRegisterMetaType<PiResolver::DataType>("PiResolver::DataType");
    qRegisterMetaType<PiResolver::MassageType>("PiResolver::MassageType");
}

PiResolver::~PiResolver() = default;

QString PiResolver::resolve(QByteArray data, bool received)
{
    // Received data whose decoder text is "x" gives "(RX) x".
    return (received ? QStringLiteral("(RX) ") : QStringLiteral("(TX) ")) + messageText(data);
}

QString PiResolver::messageText(QByteArray data)
{
    // The resolver does not delete the decoder, so the decoder must outlive it.
    return decoder ? decoder->decode(data) : QStringLiteral("???");
}
