/*
 * Main window that lists the maker's devices found by the browsing thread, resolves their
 * addresses one at a time, and opens a box's settings window or runs preset and copy runs over
 * many boxes. Each infoSend from browsing restarts a 500 ms timer, and timerEvent then rebuilds
 * the Show list below the widget node, refills the table and starts the address queries, which
 * chain through addrInfo_onAddrReceived. A run goes from startRun through BoxApplyEngine, which is
 * fed ConMon status messages only while feedEngine has it connected. It ends in onBoxRunFinished,
 * which either starts the write phase of a copy or shows the results. Errors from both threads are
 * gathered in showStatus.
 */
#include "KorvelEx.h"
#include "ui_KorvelEx.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>
#include <QProgressDialog>
#include <QKeyEvent>
#include <QShortcut>
#include <QTableWidgetItem>
#include <QTimer>

#include "BoxPreset.h"
#include "BoxResultDialog.h"
#include "DanteBox.h"
#include "QDanteBrowsing.h"
#include "QDanteConMon.h"

namespace {

// A device is shown only when its ManufacturerID text equals kBrenmoor; its ModelID is compared
// with the two model texts to pick its Type and to decide which rows are boxes.
const char kBrenmoor[] = "Brenmoor";
const char kModelAmp[] = "_0000000000000001";
const char kModelBox[] = "_0000000000000002";

// A failed discovery set-up (no DNS-SD daemon, typically) is tried again this often.
const int kDiscoveryRetryMs = 3000;
// Set-up fails at once; a thread still running this long after its start is discovering.
const int kDiscoveryCheckMs = 1500;

} // namespace

// Returns false and leaves the widget untouched when the file cannot be opened; otherwise the
// file, read as UTF-8, replaces the widget's whole style sheet.
bool loadStyleSheet(QWidget* widget, const QString& fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    widget->setStyleSheet(QString::fromUtf8(file.readAll()));
    file.close();
    return true;
}

KorvelEx::KorvelEx(const char* name, QWidget* parent, PaMapRef ref)
    : XWidget(name, parent, ref),
      printer("PiInfoPrinter", nullptr),
      ui(std::make_unique<Ui::KorvelEx>()),
      addrInfo(nullptr),
      queryIndex(0),
      viewer("PaMapViewer", globalPaMapRef, 3, nullptr)
{
    // The images live in korvel_app; naming the resource keeps them linked in.
    Q_INIT_RESOURCE(Korvel);

    ui->setupUi(this);
    // The label shows thread error texts, so plain text keeps them from being read as markup.
    ui->label_error->setTextFormat(Qt::PlainText);
    conMon = std::make_unique<QDanteConMon>("KorvelEx");
    browsing = std::make_unique<QDanteBrowsing>();

    QTableWidget* table = ui->tableWidget_devList;
    connect(ui->pushButton_config, &QPushButton::clicked, this, qOverload<>(&KorvelEx::config));
    connect(ui->pushButton_close, &QPushButton::clicked, qApp, &QCoreApplication::quit);
    connect(table, &QTableWidget::itemDoubleClicked, this,
            qOverload<QTableWidgetItem*>(&KorvelEx::config));
    // Kept in one method because restartDiscovery replaces the browsing object and must connect
    // the new one the same way.
    connectBrowsing();
    connect(&addrInfo, &BonjourAddrInfo::addrReceived, this, &KorvelEx::addrInfo_onAddrReceived);
    // Failures the user must hear about: they explain an empty list or a dead box window.
    connect(conMon.get(), &QDanteConMon::runError, this, &KorvelEx::onConMonError,
            Qt::QueuedConnection);
    // Queued, so the slots run in this window's event loop rather than inside the emitter's call.
    connect(conMon.get(), &QDanteConMon::connectionChanged, this, &KorvelEx::onConMonConnected,
            Qt::QueuedConnection);
    // Single-shot: one failure gives one restart, and onRunError arms it again if the restarted
    // thread fails too.
    discoveryRetry.setSingleShot(true);
    discoveryRetry.setInterval(kDiscoveryRetryMs);
    connect(&discoveryRetry, &QTimer::timeout, this, &KorvelEx::restartDiscovery);
    // Fires once after each restart to check whether the new thread survived its set-up.
    discoveryCheck.setSingleShot(true);
    discoveryCheck.setInterval(kDiscoveryCheckMs);
    connect(&discoveryCheck, &QTimer::timeout, this, &KorvelEx::checkDiscovery);

    // Settings for many boxes: the engine's frames go out through the ConMon thread.
    connect(&engine, &BoxApplyEngine::sendControlMessage, conMon.get(),
            &QDanteConMon::onSendControlMessage, Qt::QueuedConnection);
    // Each finished run goes to onBoxRunFinished, which may turn a copy's read into a write run.
    connect(&engine, &BoxApplyEngine::finished, this, &KorvelEx::onBoxRunFinished);
    // The dialog is created only by showProgress, so progress arriving before any dialog exists is
    // dropped.
    connect(&engine, &BoxApplyEngine::progress, this, [this](int done, int total) {
        if (progressDialog) {
            progressDialog->setMaximum(total);
            progressDialog->setValue(done);
        }
    });
    connect(ui->pushButton_applyPreset, &QPushButton::clicked, this,
            &KorvelEx::pushButton_applyPreset_onClicked);
    connect(ui->pushButton_copySettings, &QPushButton::clicked, this,
            &KorvelEx::pushButton_copySettings_onClicked);
    // The menu is built by tableWidget_devList_onContextMenu at each request.
    table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(table, &QWidget::customContextMenuRequested, this,
            &KorvelEx::tableWidget_devList_onContextMenu);
    connect(table, &QTableWidget::itemSelectionChanged, this, &KorvelEx::onSelectionChanged);
    ui->pushButton_applyPreset->setAccessibleDescription(
        tr("Writes a preset file to the selected boxes and reads each one back"));
    ui->pushButton_copySettings->setAccessibleDescription(
        tr("Copies the settings of another box to the selected boxes"));

    // Enter on a row opens it as a double-click does.
    table->installEventFilter(this);
    table->setAccessibleName(tr("Devices"));
    table->setAccessibleDescription(
        tr("The maker's devices on the network: name, device type and IPv4 address. "
           "Enter or a double-click on a Dante Box opens its settings."));

    // Both threads start after every connection above is made, so signals they emit right away
    // already have receivers.
    conMon->start();
    browsing->start();

    ui->label_ver->setText("VERSION: 1.1.0");
    ui->pushButton_query->hide();
    ui->pushButton_config->hide();
    ui->pushButton_close->hide();
}

KorvelEx::~KorvelEx()
{
    // Both threads end before either object goes, discovery first; the members (viewer,
    // resolver, log) follow once the threads are gone.
    browsing->stop();
    conMon->stop();
    browsing.reset();
    conMon.reset();
}

// Linear search of Show/<r>/Name returning the first match, or -1. Show's order is the table's
// order, because fillTable writes row r from Show/r. const_cast is needed only because
// widgetNode() is not const.
int KorvelEx::rowOfDevice(const QString& name) const
{
    PaMapRef list = const_cast<KorvelEx*>(this)->widgetNode()["Show"];
    const uint m = list["#Num"].toUInt();
    for (uint r = 0; r < m; ++r)
        if (list[r]["Name"].value() == name)
            return int(r);
    return -1;
}

// Keeps only selected rows whose ModelID is the box model, then sorts by name case-insensitively,
// so a run's job order follows names, not table rows.
QStringList KorvelEx::selectedBoxes() const
{
    QStringList names;
    PaMapRef list = const_cast<KorvelEx*>(this)->widgetNode()["Show"];
    const QModelIndexList rows = ui->tableWidget_devList->selectionModel()->selectedRows();
    for (const QModelIndex& index : rows) {
        PaMapRef row = list[uint(index.row())];
        if (row["ModelID"].value() == kModelBox)
            names << row["Name"].value();
    }
    names.sort(Qt::CaseInsensitive);
    return names;
}

// The row must be valid; only the name and ManufacturerID are filled in, and the caller sets the
// channels.
BoxApplyEngine::Job KorvelEx::jobFor(int row) const
{
    PaMapRef shown = const_cast<KorvelEx*>(this)->widgetNode()["Show"][uint(row)];
    BoxApplyEngine::Job job;
    job.deviceName = shown["Name"].value();
    job.vendorId = shown["ManufacturerID"].value();
    return job;
}

void KorvelEx::onSelectionChanged()
{
    const int boxes = selectedBoxes().size();
    ui->pushButton_applyPreset->setEnabled(boxes > 0);
    ui->pushButton_copySettings->setEnabled(boxes > 0);
}

// The preset is read in full before any job is built, so a refused file sends nothing; every
// selected box then gets the same channels. An empty selection is reported by startRun.
bool KorvelEx::applyPresetFile(const QString& path, QString* error)
{
    BoxPreset preset;
    QString problem;
    if (!BoxPresetFile::read(path, &preset, &problem)) {
        *error = tr("The preset file %1 was refused, nothing was sent: %2").arg(path, problem);
        return false;
    }
    QVector<BoxApplyEngine::Job> jobs;
    for (const QString& name : selectedBoxes()) {
        // Selected names are mapped back to rows because selectedBoxes returns names in sorted
        // order.
        BoxApplyEngine::Job job = jobFor(rowOfDevice(name));
        job.channels = preset.channels;
        jobs << job;
    }
    return startRun(jobs, false, tr("Preset %1").arg(QFileInfo(path).fileName()), error);
}

// Copies in two phases: a read-only run over the source alone, then, in onBoxRunFinished, a write
// run of what it reported to the targets. The source is left out of the targets, so an empty list
// results when it is the only selected box.
bool KorvelEx::copySettingsFrom(const QString& source, QString* error)
{
    const int sourceRow = rowOfDevice(source);
    if (sourceRow < 0) {
        *error = tr("The box %1 is not in the list.").arg(source);
        return false;
    }
    QVector<BoxApplyEngine::Job> targets;
    for (const QString& name : selectedBoxes())
        if (name != source)
            targets << jobFor(rowOfDevice(name));
    if (targets.isEmpty()) {
        *error = tr("Select the boxes to copy to, other than %1.").arg(source);
        return false;
    }
    // The read run starts first; a failure returns before copyTargets is set, so no write phase
    // can follow.
    if (!startRun({jobFor(sourceRow)}, true, tr("Settings of %1").arg(source), error))
        return false;
    // Must come after startRun, which clears copyTargets; set earlier, the targets would be lost
    // and the read would end in the result dialog.
    copyTargets = targets;
    return true;
}

// Refuses an empty job list or a busy engine. The status feed is connected before the engine
// starts so that no reply is missed, and disconnected again when the engine refuses the jobs. With
// ConMon already disconnected, the engine is told at once that the server is lost.
bool KorvelEx::startRun(const QVector<BoxApplyEngine::Job>& jobs, bool readOnly,
                        const QString& what, QString* error)
{
    if (jobs.isEmpty()) {
        *error = tr("Select one or more boxes (Dante Box rows) first.");
        return false;
    }
    if (engine.isRunning()) {
        *error = tr("Settings are still being written to other boxes.");
        return false;
    }
    feedEngine(true);
    if (!(readOnly ? engine.read(jobs) : engine.apply(jobs))) {
        feedEngine(false);
        *error = tr("Settings are still being written to other boxes.");
        return false;
    }
    runTitle = what;
    // Any copy targets of an earlier run are dropped; copySettingsFrom sets its own after this
    // returns.
    copyTargets.clear();
    if (!conMon->isConnected())
        engine.onServerLost();
    // A read run names its first box; a write run gives the count through the %n plural form.
    showProgress(readOnly ? tr("Reading %1…").arg(jobs.first().deviceName)
                          : tr("Writing to %n box(es)…", nullptr, jobs.size()));
    return true;
}

// The previous connection is always dropped first, so at most one feed exists and a repeated on
// does not deliver each message twice.
void KorvelEx::feedEngine(bool on)
{
    disconnect(statusFeed);
    if (!on)
        return;
    // Only while a run needs them: without a listener the ConMon thread hands nothing over.
    statusFeed = connect(conMon.get(), &QDanteConMon::statusMassageReceived, this,
                         [this](PaMap paMap) {
                             // Wraps the received copy so its keys can be read by name.
                             PaMapRef map(&paMap);
                             engine.onStatusMessage(map["DeviceName"].value(),
                                                    map["VendorID"].value(), map["Body"].value());
                         });
}

// Created once and reused. With auto-close and auto-reset off, the dialog stays up at its maximum
// until onBoxRunFinished hides it. Window modality blocks only the main window, and a minimum
// duration of 0 shows it at once. Cancel is wired to the engine a single time.
void KorvelEx::showProgress(const QString& what)
{
    if (!progressDialog) {
        progressDialog = new QProgressDialog(this);
        progressDialog->setObjectName(QStringLiteral("progressDialog_boxes"));
        progressDialog->setWindowModality(Qt::WindowModal);
        progressDialog->setMinimumDuration(0);
        progressDialog->setAutoClose(false);
        progressDialog->setAutoReset(false);
        connect(progressDialog, &QProgressDialog::canceled, &engine, &BoxApplyEngine::cancel);
    }
    progressDialog->setLabelText(what);
    progressDialog->setMaximum(engine.count());
    progressDialog->setValue(0);
    progressDialog->show();
}

void KorvelEx::onBoxRunFinished()
{
    if (!copyTargets.isEmpty()) {
        // The source has been read: write what it reported to the others.
        const BoxApplyEngine::Result source = engine.result(0);
        QVector<BoxApplyEngine::Job> targets = copyTargets;
        // Cleared before the write starts, so the write's own finish shows its results instead of
        // copying again.
        copyTargets.clear();
        // The write phase runs only when the source was confirmed and every channel was read back;
        // otherwise control falls through to the results of the read.
        if (source.state == BoxApplyEngine::State::Confirmed && source.readMask == kAllBoxChannels) {
            for (BoxApplyEngine::Job& job : targets)
                job.channels = source.readBack;
            if (engine.apply(targets)) {
                if (!conMon->isConnected())
                    engine.onServerLost();
                showProgress(tr("Writing to %n box(es)…", nullptr, targets.size()));
                return;
            }
        }
    }
    // The feed is cut once the run has ended, and the dialog is hidden rather than destroyed so
    // showProgress can reuse it.
    feedEngine(false);
    if (progressDialog)
        progressDialog->hide();
    // One result dialog for the window's lifetime, shown as a separate top-level window; its retry
    // request reruns the failed boxes.
    if (!resultDialog) {
        resultDialog = std::make_unique<BoxResultDialog>(this);
        resultDialog->setWindowFlag(Qt::Window);
        connect(resultDialog.get(), &BoxResultDialog::retryRequested, this,
                &KorvelEx::onRetryFailed);
    }
    resultDialog->showResults(runTitle, engine.results());
}

// The feed is connected before retrying; when retryFailed reports 0 boxes there is nothing to run,
// so the feed is cut again and no dialog appears.
void KorvelEx::onRetryFailed()
{
    feedEngine(true);
    if (engine.retryFailed() == 0) {
        feedEngine(false);
        return;
    }
    if (!conMon->isConnected())
        engine.onServerLost();
    showProgress(tr("Trying the failed boxes again…"));
}

void KorvelEx::pushButton_applyPreset_onClicked()
{
    // The filter's first entry uses the preset suffix; the second accepts any JSON file.
    const QString path = QFileDialog::getOpenFileName(
        this, tr("Apply preset"), QString(),
        tr("Korvel presets (*%1);;JSON files (*.json)").arg(QLatin1String(BoxPresetFile::kSuffix)));
    if (path.isEmpty())
        return;
    QString error;
    if (!applyPresetFile(path, &error))
        QMessageBox::warning(this, tr("Apply preset"), error);
}

// Offers every box row in the list, selected or not; copySettingsFrom drops the chosen source from
// the targets. A cancelled dialog leaves ok false and nothing happens.
void KorvelEx::pushButton_copySettings_onClicked()
{
    QStringList boxes;
    PaMapRef list = widgetNode()["Show"];
    const uint m = list["#Num"].toUInt();
    for (uint r = 0; r < m; ++r)
        if (list[r]["ModelID"].value() == kModelBox)
            boxes << list[r]["Name"].value();
    bool ok = false;
    const QString source = QInputDialog::getItem(this, tr("Copy settings"),
                                                 tr("Copy the settings of this box to the "
                                                    "selected boxes:"),
                                                 boxes, 0, false, &ok);
    if (!ok || source.isEmpty())
        return;
    QString error;
    if (!copySettingsFrom(source, &error))
        QMessageBox::warning(this, tr("Copy settings"), error);
}

// The actions call the same slots as the buttons, and their enabled state is worked out when the
// menu opens. exec blocks until the menu closes, so the local menu outlives its actions' use.
void KorvelEx::tableWidget_devList_onContextMenu(const QPoint& pos)
{
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("menu_devList"));
    QAction* apply = menu.addAction(ui->pushButton_applyPreset->text());
    QAction* copy = menu.addAction(ui->pushButton_copySettings->text());
    const bool boxes = !selectedBoxes().isEmpty();
    apply->setEnabled(boxes);
    copy->setEnabled(boxes);
    connect(apply, &QAction::triggered, this, &KorvelEx::pushButton_applyPreset_onClicked);
    connect(copy, &QAction::triggered, this, &KorvelEx::pushButton_copySettings_onClicked);
    menu.exec(ui->tableWidget_devList->viewport()->mapToGlobal(pos));
}

// Opens the first selected item; with nothing selected it does nothing.
void KorvelEx::config()
{
    const QList<QTableWidgetItem*> items = ui->tableWidget_devList->selectedItems();
    if (items.isEmpty())
        return;
    config(items.first());
}

void KorvelEx::config(QTableWidgetItem* pItem)
{
    if (!pItem)
        return;
    PaMapRef row = widgetNode()["Show"][uint(pItem->row())];
    // Rows that are not boxes do not open.
    if (row["ModelID"].value() != kModelBox)
        return;
    DanteBox box(conMon.get(), this);
    const QTableWidgetItem* addressItem = ui->tableWidget_devList->item(pItem->row(), 2);
    // Column 2 holds the resolved address, which is empty while the address query for that row has
    // not answered yet.
    box.setAddress(addressItem ? addressItem->text() : QString());
    // Only the main window is blocked, so the message log stays usable beside the box window.
    box.setWindowModality(Qt::WindowModal);
    // The box exists only for this call, so its resolver is removed from the printer before the
    // box is destroyed; the F9 shortcut is parented to the box and goes with it.
    printer.addResolver(box.resolver(), Qt::AutoConnection);
    // The log's key works in the box window as well, where the traffic happens.
    auto* showLog = new QShortcut(QKeySequence(Qt::Key_F9), &box);
    connect(showLog, &QShortcut::activated, &printer, &QWidget::show);
    box.configure(row["Name"].value(), row["ManufacturerID"].value());
    printer.removeResolver(box.resolver());
}

void KorvelEx::onInfoReceived()
{
    // Restarting the running timer pushes the rebuild back, so a burst of updates gives one
    // rebuild 500 ms after the last.
    rebuildTimer.start(500, Qt::CoarseTimer, this);
}

void KorvelEx::queryA()
{
    // Addresses are resolved one row at a time from row 0; each reply starts the next query.
    queryIndex = 0;
    if (widgetNode()["Show"]["#Num"].toUInt() > 0)
        queryHost(0);
}

void KorvelEx::queryHost(uint row)
{
    addrInfo.query(widgetNode()["Show"][row]["DefaultName"].value() + ".local.", false);
}

// A reply is taken to belong to row queryIndex, and its name is ignored. The bound check stops the
// chain when a rebuild left fewer rows. With 3 rows, replies fill rows 0, 1 and 2, and the third
// sends no further query.
void KorvelEx::addrInfo_onAddrReceived(QString name, QString ip)
{
    Q_UNUSED(name);
    const uint m = widgetNode()["Show"]["#Num"].toUInt();
    if (uint(queryIndex) >= m)
        return;
    ui->tableWidget_devList->setItem(queryIndex, 2, new QTableWidgetItem(ip));
    describeRow(queryIndex);
    ++queryIndex;
    if (uint(queryIndex) < m)
        queryHost(uint(queryIndex));
}

void KorvelEx::onRunError(QString error)
{
    // The browsing thread ends after a set-up failure; start it again a little later so the
    // list appears once the DNS-SD daemon is there.
    discoveryError = error;
    showStatus();
    discoveryRetry.start();
}

void KorvelEx::connectBrowsing()
{
    connect(ui->pushButton_query, &QPushButton::clicked, browsing.get(),
            &QDanteBrowsing::onRediscover, Qt::QueuedConnection);
    connect(browsing.get(), &QDanteBrowsing::infoSend, this, &KorvelEx::onInfoReceived,
            Qt::QueuedConnection);
    connect(browsing.get(), &QDanteBrowsing::runError, this, &KorvelEx::onRunError,
            Qt::QueuedConnection);
}

void KorvelEx::restartDiscovery()
{
    // A browsing thread that failed to set up stays ended; a fresh one tries again.
    browsing->stop();
    // The old thread is stopped before it is replaced, and the new object is connected like the
    // first.
    browsing = std::make_unique<QDanteBrowsing>();
    connectBrowsing();
    browsing->start();
    discoveryCheck.start();
}

void KorvelEx::checkDiscovery()
{
    // Clears the error only when the new thread is still running 1500 ms after its start and no
    // retry is pending; a repeated failure would have set the error and re-armed the retry through
    // onRunError.
    if (browsing->isRunning() && !discoveryRetry.isActive() && !discoveryError.isEmpty()) {
        discoveryError.clear();
        showStatus();
    }
}

void KorvelEx::onConMonError(QString error)
{
    // Errors while connected (a lost message, say) leave box control working.
    if (conMon->isConnected())
        return;
    conMonError = error;
    showStatus();
}

// A lost connection is passed to a running engine; the status line is set or cleared either way.
void KorvelEx::onConMonConnected(bool connected)
{
    if (!connected && engine.isRunning())
        engine.onServerLost();
    if (connected)
        conMonError.clear();
    else
        conMonError = tr("the connection to the ConMon server was lost");
    showStatus();
}

// Each non-empty error adds one line and one detail; with neither set, the label and tooltip are
// both cleared.
void KorvelEx::showStatus()
{
    QStringList lines;
    QStringList details;
    if (!discoveryError.isEmpty()) {
        lines << tr("Device discovery could not start: is avahi-daemon running? Retrying...");
        details << discoveryError;
    }
    if (!conMonError.isEmpty()) {
        lines << tr("Box control unavailable: no ConMon server at 127.0.0.1:8900.");
        details << conMonError;
    }
    ui->label_error->setText(lines.join("\n\n"));
    // The raw error texts, as rich text built only from escaped text.
    ui->label_error->setToolTip(details.isEmpty() ? QString()
        : "<p style='white-space:pre'>" + details.join("\n").toHtmlEscaped() + "</p>");
}

void KorvelEx::timerEvent(QTimerEvent* event)
{
    // Any other timer goes to the base class.
    if (event->timerId() != rebuildTimer.timerId()) {
        XWidget::timerEvent(event);
        return;
    }
    rebuildTimer.stop();

    PaMapRef self = widgetNode();
    // The whole node is cleared and refilled from the browsing thread, so Show is rebuilt from
    // nothing each time.
    self.removeAll();
    browsing->getInfo(self);

    const uint n = self["Device"]["#Num"].toUInt();
    uint i = 0;
    // Matching devices are packed into Show in device order: with Device/#Num 5 and devices 1 and
    // 3 matching, they become Show/0 and Show/1 with Show/#Num 2.
    for (uint j = 0; j < n; ++j) {
        PaMapRef device = self["Device"][j];
        const QString mfr = device["ManufacturerID"].value();
        const QString model = device["ModelID"].value();
        if (mfr != kBrenmoor)
            continue;
        PaMapRef shown = self["Show"][i];
        shown.setMap(QString(), device.toMap());
        if (model == kModelAmp)
            shown["Type"] = QString("Dante AMP");
        else if (model == kModelBox)
            shown["Type"] = QString("Dante Box");
        else
            shown["Type"] = QString("Dante Device");
        ++i;
    }
    // Show/#Num is written only when at least one device matched.
    if (i > 0)
        self["Show"]["#Num"].setValue(int(i));

    // fillTable empties the address column, and queryA then fills it again row by row.
    fillTable(self["Show"]);
    showStatus();
    queryA();

    // A box that left the network while being written to fails now, not at its time limit.
    if (engine.isRunning())
        for (const BoxApplyEngine::Result& r : engine.results())
            if (r.state == BoxApplyEngine::State::Running && rowOfDevice(r.deviceName) < 0)
                engine.onBoxGone(r.deviceName);
}

// The table takes ownership of each new item, and the ones they replace are deleted. Row headers
// count from 1, and column 2 starts empty for the address query.
void KorvelEx::fillTable(PaMapRef list)
{
    QTableWidget* table = ui->tableWidget_devList;
    const uint m = list["#Num"].toUInt();
    table->setRowCount(int(m));
    for (uint r = 0; r < m; ++r) {
        table->setVerticalHeaderItem(int(r), new QTableWidgetItem(QString::number(r + 1)));
        table->setItem(int(r), 0, new QTableWidgetItem(list[r]["Name"].value()));
        table->setItem(int(r), 1, new QTableWidgetItem(list[r]["Type"].value()));
        table->setItem(int(r), 2, new QTableWidgetItem(QString()));
        describeRow(int(r));
    }
}

// Sets the screen-reader text on the name cell, saying whether the address is known yet; rows
// missing a name or type cell are skipped.
void KorvelEx::describeRow(int row)
{
    QTableWidget* table = ui->tableWidget_devList;
    QTableWidgetItem* name = table->item(row, 0);
    const QTableWidgetItem* type = table->item(row, 1);
    const QTableWidgetItem* address = table->item(row, 2);
    if (!name || !type)
        return;
    const QString ip = address ? address->text() : QString();
    name->setData(Qt::AccessibleTextRole,
                  ip.isEmpty() ? tr("%1, %2, address not known yet").arg(name->text(), type->text())
                               : tr("%1, %2, address %3").arg(name->text(), type->text(), ip));
}

bool KorvelEx::eventFilter(QObject* watched, QEvent* event)
{
    // Return and Enter are consumed even when no row is current, so the table never handles them
    // itself.
    if (watched == ui->tableWidget_devList && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            QTableWidget* table = ui->tableWidget_devList;
            if (QTableWidgetItem* item = table->item(table->currentRow(), 0))
                config(item);
            return true;
        }
    }
    return XWidget::eventFilter(watched, event);
}

// The base class is never called, so no key goes on to the parent; F10 shows the map viewer and F9
// the message log.
void KorvelEx::keyPressEvent(QKeyEvent* event)
{
    // Keys stop here: the frame around the window gets none of them.
    if (event->key() == Qt::Key_F10)
        viewer.show();
    else if (event->key() == Qt::Key_F9)
        printer.show();
}
