// KorvelEx.h offers: KorvelEx, the main window (device list of the maker's devices, the box
// window on a double-click, the store viewer on F10, the message log on F9), and
// loadStyleSheet, which applies a style-sheet file to a widget.
#ifndef KORVEL_KORVELEX_H
#define KORVEL_KORVELEX_H

#include <QBasicTimer>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <memory>

#include "BonjourAddrInfo.h"
#include "BoxApplyEngine.h"
#include "PaMap.h"
#include "PaMapViewer.h"
#include "PiInfoPrinter.h"
#include "XWidget.h"

class QDanteBrowsing;
class QDanteConMon;
class BoxResultDialog;
class QKeyEvent;
class QProgressDialog;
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

    // The "Dante Box" rows among the selected ones, by device name.
    QStringList selectedBoxes() const;
    // Writes a preset file to the selected boxes in the background, each box read back; false,
    // with the reason, when the file is refused or nothing can start (nothing is sent then).
    bool applyPresetFile(const QString& path, QString* error);
    // Reads box `source` and writes what it reports to the other selected boxes.
    bool copySettingsFrom(const QString& source, QString* error);
    // The engine that writes and confirms box settings for the list (its time limits).
    BoxApplyEngine* boxEngine() { return &engine; }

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
    void pushButton_applyPreset_onClicked();
    void pushButton_copySettings_onClicked();
    void tableWidget_devList_onContextMenu(const QPoint& pos);
    void onSelectionChanged();
    void onBoxRunFinished();
    void onRetryFailed();

private:
    void connectBrowsing();
    // Asks the resolver for the address of the host of list row `row`.
    void queryHost(uint row);
    void fillTable(PaMapRef list);
    void showStatus();
    // What a screen reader says for a row: name, type and address together.
    void describeRow(int row);
    // The list row of a device, -1 when it is not listed.
    int rowOfDevice(const QString& name) const;
    BoxApplyEngine::Job jobFor(int row) const;
    bool startRun(const QVector<BoxApplyEngine::Job>& jobs, bool readOnly, const QString& what,
                  QString* error);
    void showProgress(const QString& what);
    void feedEngine(bool on);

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

    // Settings written to many boxes: the engine, what the run is, and its windows.
    BoxApplyEngine engine;
    QString runTitle;
    QVector<BoxApplyEngine::Job> copyTargets; // while the source of a copy is being read
    QMetaObject::Connection statusFeed;
    QPointer<QProgressDialog> progressDialog;
    std::unique_ptr<BoxResultDialog> resultDialog;
};

#endif
