#ifndef TRELLIS_PIINFOPRINTER_H
#define TRELLIS_PIINFOPRINTER_H

#include <memory>

#include <QByteArray>
#include <QColor>
#include <QString>

#include "PiResolver.h"
#include "XWidget.h"

namespace Ui {
class PiInfoPrinter;
}
class QCheckBox;

// Log window for the data that windows send and receive through their PiResolver objects.
// Everything it shows is inserted as plain text: names and labels come from the network.
class PiInfoPrinter : public XWidget
{
    Q_OBJECT

public:
    PiInfoPrinter(const char* objectNameText, QWidget* parent = nullptr);
    ~PiInfoPrinter() override;

    void addResolver(PiResolver* resolver, Qt::ConnectionType type = Qt::AutoConnection);
    void removeResolver(PiResolver* resolver);

    void appendLine(const QString& text, const QColor& colour);
    void appendHex(const QByteArray& bytes, const QColor& colour);

    // The log as plain text and as the HTML that Save writes.
    QString plainText() const;
    QString html() const;
    // Writes the log as UTF-8 HTML; false when the file cannot be written.
    bool saveTo(const QString& fileName) const;

public slots:
    void clear();

private slots:
    void pushButton_clear_onClicked();
    void pushButton_save_onClicked();

protected slots:
    void onDataSend(QByteArray arr, QString label, PiResolver::DataType type);
    void onDataReceived(QByteArray arr, QString label, PiResolver::DataType type);
    void onMessage(QString msg, PiResolver::MassageType type);

private:
    // Leaves only the given row's part of a record checked.
    void solo(const QCheckBox* row);
    void appendRecord(const QByteArray& bytes, const QString& label, PiResolver::DataType type,
                      bool received);

    std::unique_ptr<Ui::PiInfoPrinter> ui;
    QColor lastColour;
};

#endif
