#ifndef TRELLIS_PIRESOLVER_H
#define TRELLIS_PIRESOLVER_H

#include <QByteArray>
#include <QObject>
#include <QString>

// Turns a data block into readable text; optional helper of a PiResolver.
class PiDecoder
{
public:
    virtual ~PiDecoder();
    virtual QString decode(const QByteArray& data) const = 0;
};

// A window's reporting object: the window emits what it sends and receives through it, and a
// message log (PiInfoPrinter) that has it attached shows each block.
class PiResolver : public QObject
{
    Q_OBJECT

public:
    // How the log shows a data block (bit flags).
    enum DataType {
        Hex = 1,
        Ascii = 2,
    };
    Q_ENUM(DataType)

    enum MassageType {
        Message = 0,
        Warming = 1,
        Error = 2,
    };
    Q_ENUM(MassageType)

    explicit PiResolver(QString owner, PiDecoder* decoder = nullptr, QObject* parent = nullptr);
    ~PiResolver() override;

    QString getOwner() const { return owner; }

    // "(RX) " or "(TX) ", then messageText(data).
    virtual QString resolve(QByteArray data, bool received);
    // The decoder's text for the data, or "???" without a decoder.
    virtual QString messageText(QByteArray data);

signals:
    void dataSend(QByteArray arr, QString label, DataType type);
    void dataReceived(QByteArray arr, QString label, DataType type);
    void message(QString msg, MassageType type);

private:
    QString owner;
    PiDecoder* decoder;
};


#endif
