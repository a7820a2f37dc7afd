// KorvelEx.h offers: KorvelEx, the main window (device list of the maker's devices, the box
// window on a double-click, the store viewer on F10, the message log on F9), and
// loadStyleSheet, which applies a style-sheet file to a widget.
#ifndef KORVEL_KORVELEX_H
#define KORVEL_KORVELEX_H

#include <QBasicTimer>
#include <QString>
#include <QTimer>

#include <memory>

#include "BonjourAddrInfo.h"
#include "PaMap.h"
#include "PaMapViewer.h"
#include "PiInfoPrinter.h"
#include "XWidget.h"

class QDanteBrowsing;
class QDanteConMon;
class QKeyEvent;
class QTableWidgetItem;
class QTimerEvent;
namespace Ui { class KorvelEx; }

// Reads the whole file and sets it as the widget's style sheet; false when it cannot be opened.
bool loadStyleSheet(QWidget* widget, const QString& fileName);

class KorvelEx : public XWidget
{
    Q_OBJECT

public:
    KorvelEx(const char* name, QWidget* parent, PaMapRef ref);
    ~KorvelEx() override;

public slots:
    void config();
    void config(QTableWidgetItem* pItem);
    void onInfoReceived();
    void queryA();
    void addrInfo_onAddrReceived(QString name, QString ip);
    void onRunError(QString error);
    void timerEvent(QTimerEvent* event) override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void onConMonError(QString error);
    void onConMonConnected(bool connected);
    void restartDiscovery();
    void checkDiscovery();

private:
    void connectBrowsing();
    // Asks the resolver for the address of the host of list row `row`.
    void queryHost(uint row);
    void fillTable(PaMapRef list);
    void showStatus();
    // What a screen reader says for a row: name, type and address together.
    void describeRow(int row);

    PiInfoPrinter printer;
    std::unique_ptr<Ui::KorvelEx> ui;
    // Both threads are stopped, and then deleted, by the destructor in a fixed order.
    std::unique_ptr<QDanteConMon> conMon;
    std::unique_ptr<QDanteBrowsing> browsing;
    BonjourAddrInfo addrInfo;
    int queryIndex;
    // The coalesced rebuild: restarted by every change, fires 500 ms after the last.
    QBasicTimer rebuildTimer;
    PaMapViewer viewer;

    // Why the list is empty or the box window cannot work; shown in label_error.
    QString discoveryError;
    QString conMonError;
    QTimer discoveryRetry;
    QTimer discoveryCheck;
};

#endif
