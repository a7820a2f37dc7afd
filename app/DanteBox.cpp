/*
 * Runs the window for one four-channel box. Each channel's gain slider, phantom and mute buttons
 * and name edit map to a ChannelInfo, which is packed into a frame and emitted toward the ConMon
 * messaging object; replies matching the box's device name and vendor id come back through
 * onReply. Opening asks for channel 0, and each first reply asks for the next, so the channels are
 * read in a chain. Sends whose arrival is uncertain are marked in notApplied, paired with
 * readBacks counters and one shared single-shot confirm timer; only a matching reply from the box
 * clears a mark. Presets save the reported settings and load by applying and reading back every
 * channel.
 */
#include "DanteBox.h"

#include "BoxPreset.h"
#include "QDanteConMon.h"
#include "SystemMove.h"
#include "ui_DanteBox.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QKeyEvent>
#include <QMouseEvent>

#include <cstring>

namespace {

// Only the phantom and mute bits of the flags take part, plus channel, level and the whole name
// buffer byte for byte. A reply differing only in other flag bits or in reserved still counts as
// confirming.
bool sameSettings(const ChannelInfo& a, const ChannelInfo& b)
{
    const uint8_t known = ChannelPhantom | ChannelMute;
    return a.channel == b.channel && a.level == b.level && (a.flags & known) == (b.flags & known)
           && std::memcmp(a.name, b.name, sizeof a.name) == 0;
}

} // namespace

DanteBox::Resolver::Resolver()
    : PiResolver(QStringLiteral("DanteBox"))
{
}

// Used for the message log only; it renders the frame and sends nothing.
QString DanteBox::Resolver::messageText(QByteArray data)
{
    return renderBoxFrame(data);
}

DanteBox::DanteBox(QDanteConMon* conMon_, QWidget* parent)
    : QDialog(parent, Qt::FramelessWindowHint | Qt::Dialog)
    , conMon(conMon_)
    , ui(std::make_unique<Ui::DanteBox>())
{
    ui->setupUi(this);
    setWindowFlags(Qt::FramelessWindowHint | Qt::Dialog);
    ui->pushButton_close->hide();
    ui->label_top->setIndent(12);

    slider[0] = ui->horizontalSlider_gain1;
    slider[1] = ui->horizontalSlider_gain2;
    slider[2] = ui->horizontalSlider_gain3;
    slider[3] = ui->horizontalSlider_gain4;
    mute[0] = ui->pushButton_mute1;
    mute[1] = ui->pushButton_mute2;
    mute[2] = ui->pushButton_mute3;
    mute[3] = ui->pushButton_mute4;
    nameEdit[0] = ui->lineEdit_analogIn1;
    nameEdit[1] = ui->lineEdit_analogIn2;
    nameEdit[2] = ui->lineEdit_analogIn3;
    nameEdit[3] = ui->lineEdit_analogIn4;
    QPushButton* const phantom[kChannels] = {ui->pushButton_phantom1, ui->pushButton_phantom2,
                                             ui->pushButton_phantom3, ui->pushButton_phantom4};

    for (uint i = 0; i < kChannels; ++i) {
        mute[i]->setCheckable(true);
        nameShell[i].attach(nameEdit[i], i);
        phantomShell[i].attach(phantom[i], i);
        // After the shell's own filter, so this one sees the keys first.
        nameEdit[i]->installEventFilter(this);

        const QString n = QString::number(i + 1);
        nameEdit[i]->setAccessibleName(tr("Channel %1 name").arg(n));
        nameEdit[i]->setAccessibleDescription(
            tr("Press F2 or Return (or double-click) to rename; Return keeps the new name, "
               "Escape restores the old one"));
        slider[i]->setAccessibleName(tr("Channel %1 gain").arg(n));
        slider[i]->setAccessibleDescription(
            tr("Gain in four steps: 0, 6, 12 or 18 dB; the arrow keys move one step"));
        phantom[i]->setAccessibleName(tr("Channel %1 phantom power").arg(n));
        phantom[i]->setAccessibleDescription(tr("48 V phantom power on or off; Space switches"));
        mute[i]->setAccessibleName(tr("Channel %1 mute").arg(n));
        mute[i]->setAccessibleDescription(tr("Mutes the channel; Space switches"));
    }
    ui->pushButton_reflash->setAccessibleName(tr("Reflash"));
    ui->pushButton_reflash->setAccessibleDescription(tr("Reads all four channels from the box again"));
    ui->pushButton_revert->setAccessibleName(tr("Revert"));
    ui->pushButton_revert->setAccessibleDescription(
        tr("Restores the settings the box had when this window opened"));
    ui->pushButton_loadPreset->setAccessibleName(tr("Load preset"));
    ui->pushButton_loadPreset->setAccessibleDescription(tr("Applies a preset file to this box"));
    ui->pushButton_savePreset->setAccessibleName(tr("Save preset"));
    ui->pushButton_savePreset->setAccessibleDescription(
        tr("Saves the settings the box reported to a preset file"));
    ui->pushButton_close->setAccessibleName(tr("Close"));
    ui->pushButton_close->setAccessibleDescription(tr("Closes the box window"));
    ui->rtClose->setAccessibleName(tr("Close"));
    ui->rtClose->setAccessibleDescription(tr("Closes the box window"));
    ui->rtClose->setToolTip(tr("Close"));
    // Revert waits for the first reply of any channel and Save for reports of all four; both are
    // enabled in onReply.
    ui->pushButton_revert->setEnabled(false);
    ui->pushButton_savePreset->setEnabled(false);

    if (conMon) {
        // Queued, so the send slot runs in the thread of the ConMon object rather than in this
        // window's call.
        sendConnection = connect(this, &DanteBox::messageSend, conMon,
                                 &QDanteConMon::onSendControlMessage, Qt::QueuedConnection);
        // Emitted in this thread while the messaging thread waits for the reply to be handled.
        replyConnection = connect(conMon, &QDanteConMon::statusMassageReceived, this,
                                  &DanteBox::onReply);
        linkConnection = connect(conMon, &QDanteConMon::connectionChanged, this,
                                 &DanteBox::onConnectionChanged, Qt::QueuedConnection);
    }
    for (uint8_t i = 0; i < kChannels; ++i) {
        connect(&nameShell[i], &EnterLineEditShell::editChanged, this,
                &DanteBox::lineEdit_onEditChanged);
        // Mute sends on every click from the start; the slider and phantom button are only wired
        // once their channel has replied (see onReply).
        connect(mute[i], &QPushButton::clicked, this, [this, i] { configInfo(i); });
    }
    connect(ui->pushButton_reflash, &QPushButton::clicked, this,
            &DanteBox::pushButton_reflash_onClicked);
    connect(ui->pushButton_revert, &QPushButton::clicked, this,
            &DanteBox::pushButton_revert_onClicked);
    connect(ui->pushButton_savePreset, &QPushButton::clicked, this,
            &DanteBox::pushButton_savePreset_onClicked);
    connect(ui->pushButton_loadPreset, &QPushButton::clicked, this,
            &DanteBox::pushButton_loadPreset_onClicked);
    connect(ui->rtClose, &QToolButton::clicked, this, &DanteBox::rtClose_onClicked);
    connect(ui->pushButton_close, &QPushButton::clicked, this, &DanteBox::rtClose_onClicked);

    // The keyboard starts at the first channel, whatever the platform would pick.
    nameEdit[0]->setFocus(Qt::OtherFocusReason);

    // One timer serves every channel, so starting it again gives all open read-backs a fresh
    // kConfirmMs.
    confirmTimer.setSingleShot(true);
    confirmTimer.setInterval(kConfirmMs);
    connect(&confirmTimer, &QTimer::timeout, this, &DanteBox::onConfirmTimeout);
}

DanteBox::~DanteBox()
{
    // Broken here, before the members are destroyed, so no ConMon signal can reach a window that
    // is partly torn down.
    disconnect(sendConnection);
    disconnect(replyConnection);
    disconnect(linkConnection);
}

void DanteBox::configure(QString deviceName_, QString vendorID_)
{
    // exec blocks until the window closes; the replies to the askInfo chain are handled inside
    // that modal loop.
    prepare(deviceName_, vendorID_);
    exec();
}

void DanteBox::prepare(QString deviceName_, QString vendorID_)
{
    deviceName = deviceName_;
    vendorID = vendorID_;
    updateHeader();
    askInfo(0);
}

void DanteBox::setAddress(const QString& address_)
{
    address = address_;
    updateHeader();
}

void DanteBox::setModelId(const QString& modelId_)
{
    modelId = modelId_;
}

// error is written without a check, so callers must pass a valid pointer. The first unreported or
// unconvertible channel stops the save before any file is touched.
bool DanteBox::savePreset(const QString& path, QString* error)
{
    BoxPreset preset;
    preset.modelId = modelId;
    for (int c = 0; c < kChannels; ++c) {
        if (!hasReport[c] || !fromChannelInfo(reported[c], &preset.channels[size_t(c)])) {
            *error = tr("The box has not reported channel %1 yet; press Reflash and try again.")
                         .arg(c + 1);
            return false;
        }
    }
    return BoxPresetFile::write(path, preset, error);
}

bool DanteBox::loadPreset(const QString& path, QString* error)
{
    BoxPreset preset;
    if (!BoxPresetFile::read(path, &preset, error))
        return false;
    // Without a ConMon object linked is true but nothing is read back. Read-backs are only counted
    // when a ConMon object exists and is connected.
    const bool linked = !conMon || conMon->isConnected();
    for (uint8_t c = 0; c < kChannels; ++c) {
        // applyChannel sends each channel through configInfo even when unlinked; configInfo then
        // marks the channel not applied.
        applyChannel(toChannelInfo(c, preset.channels[c]));
        if (linked && conMon) {
            // Confirmed only by the box's own report of the channel.
            ++readBacks[c];
            askInfo(c);
            setNotApplied(c, tr("Sent; waiting for the box to confirm."));
        }
    }
    if (linked && conMon)
        confirmTimer.start();
    return true;
}

void DanteBox::pushButton_savePreset_onClicked()
{
    QString path = QFileDialog::getSaveFileName(
        this, tr("Save preset"), deviceName + QLatin1String(BoxPresetFile::kSuffix),
        tr("Korvel presets (*%1)").arg(QLatin1String(BoxPresetFile::kSuffix)));
    // An empty path means the dialog was cancelled.
    if (path.isEmpty())
        return;
    if (!path.endsWith(QLatin1String(".json")))
        path += QLatin1String(BoxPresetFile::kSuffix);
    QString error;
    if (!savePreset(path, &error))
        QMessageBox::warning(this, tr("Save preset"), error);
}

void DanteBox::pushButton_loadPreset_onClicked()
{
    const QString path = QFileDialog::getOpenFileName(
        this, tr("Load preset"), QString(),
        tr("Korvel presets (*%1);;JSON files (*.json)").arg(QLatin1String(BoxPresetFile::kSuffix)));
    if (path.isEmpty())
        return;
    QString error;
    if (!loadPreset(path, &error))
        QMessageBox::warning(this, tr("Load preset"),
                             tr("The preset was refused, nothing was sent: %1").arg(error));
}

void DanteBox::updateHeader()
{
    // With an address, three spaces separate it from the name; without one the header is the name
    // alone.
    QString text = deviceName;
    if (!address.isEmpty())
        text += QStringLiteral("   ") + address;
    ui->label_top->setText(text);
    ui->label_top->setAccessibleName(tr("Box %1").arg(text));
}

void DanteBox::askInfo(uint8_t channel)
{
    sendPacket(askInfoPacket(channel));
}

// A channel out of range gives an all-zero ChannelInfo. The name goes through writeName into the
// fixed kChannelNameSize buffer.
ChannelInfo DanteBox::shownChannel(uint8_t channel) const
{
    ChannelInfo info{};
    if (channel >= kChannels)
        return info;
    info.channel = channel;
    info.level = uint8_t(slider[channel]->value());
    info.flags = uint8_t((phantomShell[channel].isChecked() ? ChannelPhantom : 0)
                         | (mute[channel]->isChecked() ? ChannelMute : 0));
    info.reserved = 0;
    writeName(info.name, kChannelNameSize, nameEdit[channel]->text());
    return info;
}

// The packet is sent even without a connection; the mark is set first so the user sees why it may
// be lost. sentAt is restarted for the loss check in onConnectionChanged.
void DanteBox::configInfo(uint8_t channel)
{
    if (channel >= kChannels)
        return;
    if (conMon && !conMon->isConnected()) {
        // The thread drops what it cannot send; keep the change here and say so.
        setNotApplied(channel, tr("Not applied: there is no connection to the ConMon server. "
                                  "The change is sent when the connection is back."));
    }
    sendPacket(configInfoPacket(shownChannel(channel)));
    sentAt[channel].start();
}

// While filling is true, the slider lambdas set up in onReply do not send, so showing a reply does
// not echo it back to the box.
void DanteBox::showChannel(const ChannelInfo& info)
{
    const uint8_t channel = info.channel;
    filling = true;
    slider[channel]->setValue(info.level);
    phantomShell[channel].setChecked(info.flags & ChannelPhantom);
    mute[channel]->setChecked(info.flags & ChannelMute);
    const QString name = readName(info.name, kChannelNameSize);
    // A read-only edit means no rename is in progress; otherwise the reply's name is held and
    // eventFilter shows it once the edit ends.
    if (nameEdit[channel]->isReadOnly()) {
        nameShell[channel].setText(name);
    } else {
        // The user is typing: the box's name waits until the edit ends.
        heldName[channel] = name;
        nameHeld[channel] = true;
    }
    filling = false;
}

// Levels above 3 are shown as 0, since the slider has four steps, 0 to 3.
void DanteBox::applyChannel(const ChannelInfo& info)
{
    if (info.channel >= kChannels)
        return;
    ChannelInfo shown = info;
    if (shown.level > 3)
        shown.level = 0;
    showChannel(shown);
    // Unlike showChannel, the name is set even while it is being edited, and any held reply name
    // is dropped, so a preset or revert wins over an older reply.
    nameShell[shown.channel].setText(readName(shown.name, kChannelNameSize));
    nameHeld[shown.channel] = false;
    configInfo(shown.channel);
}

QString DanteBox::notAppliedReason(int channel) const
{
    return channel >= 0 && channel < kChannels ? notApplied[channel] : QString();
}

// channel must lie in 0..kChannels-1, as it indexes the arrays unchecked. An empty reason restores
// the plain "INPUT CHn" label, its tooltip and its style.
void DanteBox::setNotApplied(int channel, const QString& reason)
{
    notApplied[channel] = reason;
    QLabel* const labels[kChannels] = {ui->label_channel1, ui->label_channel2,
                                       ui->label_channel3, ui->label_channel4};
    QFrame* const frames[kChannels] = {ui->frame_1, ui->frame_2, ui->frame_3, ui->frame_4};
    QLabel* label = labels[channel];
    const QString base = tr("INPUT CH%1").arg(channel + 1);
    label->setText(reason.isEmpty() ? base : base + QStringLiteral(" \u26A0"));
    label->setToolTip(reason);
    label->setAccessibleDescription(reason);
    frames[channel]->setToolTip(reason);
    // Drawn in the warning colour whatever the style sheet says.
    label->setStyleSheet(reason.isEmpty() ? QString() : QStringLiteral("color: #E06040;"));
}

void DanteBox::onConnectionChanged(bool connected)
{
    // A channel sent within kLossWindowMs before the loss is marked: one sent 2000 ms earlier is
    // marked, one sent 8000 ms earlier is not. Channels that already carry a reason keep it.
    if (!connected) {
        // Sent just before the loss was noticed: perhaps lost with it; sent again on return.
        for (int c = 0; c < kChannels; ++c)
            if (notApplied[c].isEmpty() && sentAt[c].isValid() && sentAt[c].elapsed() < kLossWindowMs)
                setNotApplied(c, tr("Perhaps not applied: the connection to the ConMon server "
                                    "was lost just after the change was sent. It is sent again "
                                    "when the connection is back."));
        return;
    }
    // On return, every marked channel is sent again from its widgets, one read-back is counted and
    // asked for, and the confirm timer starts once if any was sent.
    bool waiting = false;
    for (uint8_t c = 0; c < kChannels; ++c) {
        if (notApplied[c].isEmpty())
            continue;
        // Sent again, then read back: only the box's own report clears the mark.
        sendPacket(configInfoPacket(shownChannel(c)));
        ++readBacks[c];
        askInfo(c);
        setNotApplied(c, tr("Sent again after the ConMon server came back; waiting for the box "
                            "to confirm."));
        waiting = true;
    }
    if (waiting)
        confirmTimer.start();
}

// Every channel with an open read-back at expiry is marked and its counter reset to 0; channels
// with none keep their state.
void DanteBox::onConfirmTimeout()
{
    for (int c = 0; c < kChannels; ++c) {
        if (readBacks[c] > 0) {
            readBacks[c] = 0;
            setNotApplied(c, tr("Not applied: the box did not confirm the change."));
        }
    }
}

QString DanteBox::label() const
{
    return deviceName + QLatin1Char(' ') + vendorID;
}

void DanteBox::sendPacket(const QByteArray& packet)
{
    // The same bytes go to the box and to the message log, where label() names the box.
    const QByteArray bytes = packFrame(packet).toLatin1();
    emit messageSend(deviceName, vendorID, bytes);
    emit boxResolver.dataSend(bytes, label(), PiResolver::Ascii);
}

void DanteBox::onReply(PaMap paMap)
{
    PaMapRef map(&paMap);
    // Replies for other boxes reach every open window and are ignored here.
    if (map["DeviceName"].value() != deviceName || map["VendorID"].value() != vendorID)
        return;

    const QString body = map["Body"].value();
    const QByteArray packet = unpackFrame(body);
    // Logged before the checks below, so frames this window rejects still show in the log.
    emit boxResolver.dataReceived(body.toLatin1(), label(), PiResolver::Ascii);

    // Only a frame of at least kInfoPacketSize, starting with the REPLY_INFO code and then the
    // bytes 0 and 0x20, is read; the ChannelInfo follows from offset 3.
    if (packet.size() < kInfoPacketSize || uint8_t(packet.at(0)) != BoxCode::REPLY_INFO
        || packet.at(1) != 0 || packet.at(2) != 0x20)
        return;
    ChannelInfo info;
    std::memcpy(&info, packet.constData() + 3, sizeof info);
    if (info.level > 3)
        info.level = 0;
    const uint8_t channel = info.channel;
    if (channel >= kChannels)
        return;

    bool readBack = false;
    // Each reply used while read-backs are open consumes one. A match clears the mark at once; a
    // mismatch marks the channel only when the last open read-back is used up. For example, with
    // two read-backs open, a first reply still holding older settings leaves the mark as it is,
    // and the second reply decides.
    if (readBacks[channel] > 0) {
        --readBacks[channel];
        readBack = true;
        if (sameSettings(info, shownChannel(channel)))
            setNotApplied(channel, QString());
        else if (readBacks[channel] == 0)
            setNotApplied(channel, tr("Not applied: the box reports other settings than were "
                                      "sent; it now shows what the box has."));
    }

    // The comparison above runs before this, against what the widgets show (what was sent), before
    // the reply overwrites them.
    showChannel(info);
    reported[channel] = info;
    hasReport[channel] = true;
    ui->pushButton_savePreset->setEnabled(hasReport[0] && hasReport[1] && hasReport[2] && hasReport[3]);

    // replied gates this block, so each channel records its opening settings and gets its slider
    // and phantom connections only once.
    if (!replied[channel]) {
        replied[channel] = true;
        opened[channel] = info;
        ui->pushButton_revert->setEnabled(true);
        connect(slider[channel], &QAbstractSlider::valueChanged, this, [this, channel] {
            if (!filling)
                configInfo(channel);
        });
        connect(&phantomShell[channel], &SwitchButtonShell::valueChanged, this,
                &DanteBox::phantom_onValueChange);
    }

    // A read-back answers one question; it does not start the opening chain again.
    if (!readBack && channel + 1 < kChannels)
        askInfo(uint8_t(channel + 1));
}

void DanteBox::pushButton_reflash_onClicked()
{
    // Starts the chain at channel 0 again; replies with no open read-back continue it through
    // channel 3.
    askInfo(0);
}

void DanteBox::pushButton_revert_onClicked()
{
    // Only channels that have replied and now differ from their opening settings are sent back,
    // through applyChannel.
    for (uint8_t c = 0; c < kChannels; ++c)
        if (replied[c] && !sameSettings(opened[c], shownChannel(c)))
            applyChannel(opened[c]);
}

void DanteBox::rtClose_onClicked()
{
    close();
}

void DanteBox::done(int result)
{
    // Every close path reaches done, so the warning lists each channel that still carries a
    // reason. A hidden window closes without it.
    QStringList channels;
    QStringList reasons;
    for (int c = 0; c < kChannels; ++c) {
        if (notApplied[c].isEmpty())
            continue;
        channels << tr("INPUT CH%1").arg(c + 1);
        reasons << tr("INPUT CH%1: %2").arg(c + 1).arg(notApplied[c]);
    }
    if (!channels.isEmpty() && isVisible()) {
        QMessageBox notice(QMessageBox::Warning, tr("Changes not applied"),
                           tr("The box %1 has not confirmed the changes of %2. They are not "
                              "kept once this window closes: open it again when the ConMon "
                              "server is back and check them.")
                               .arg(deviceName, channels.join(QStringLiteral(", "))),
                           QMessageBox::Ok, this);
        notice.setObjectName(QStringLiteral("notAppliedNotice"));
        notice.setDetailedText(reasons.join(QLatin1Char('\n')));
        notice.exec();
    }
    QDialog::done(result);
}

// An index outside the four channels is ignored.
void DanteBox::phantom_onValueChange(uint index, bool)
{
    if (index < kChannels)
        configInfo(uint8_t(index));
}

void DanteBox::lineEdit_onEditChanged(uint index, QString)
{
    if (index >= kChannels)
        return;
    // The user's name goes to the box; a reply held during the edit is older than it.
    nameHeld[index] = false;
    configInfo(uint8_t(index));
}

// Returns -1 for any object that is not one of the name edits, which eventFilter passes on
// unhandled.
int DanteBox::channelOfNameEdit(const QObject* object) const
{
    for (int i = 0; i < kChannels; ++i)
        if (nameEdit[i] == object)
            return i;
    return -1;
}

bool DanteBox::eventFilter(QObject* watched, QEvent* event)
{
    const int channel = channelOfNameEdit(watched);
    if (channel < 0)
        return QDialog::eventFilter(watched, event);
    QLineEdit* edit = nameEdit[channel];
    // The shell makes the edit writable while a rename is in progress and read-only otherwise.
    const bool editing = !edit->isReadOnly();
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // F2, Return or Enter on a read-only edit is turned into a synthetic double-click at its
        // centre, and the key is consumed so the shell does not see it.
        if (!editing && (key == Qt::Key_F2 || key == Qt::Key_Return || key == Qt::Key_Enter)) {
            // The keyboard's way into editing: the shell starts an edit on a double-click.
            const QPoint centre = edit->rect().center();
            QMouseEvent doubleClick(QEvent::MouseButtonDblClick, centre, edit->mapToGlobal(centre),
                                    Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(edit, &doubleClick);
            return true;
        }
    }
    // Focus leaving, Return or Escape during an edit may end it.
    const bool mayEnd = event->type() == QEvent::FocusOut
                        || (event->type() == QEvent::KeyPress
                            && (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Return
                                || static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape));
    if (editing && mayEnd) {
        // The shell ends the edit after this filter; look once it has.
        QMetaObject::invokeMethod(
            this,
            [this, channel] {
                if (nameHeld[channel] && nameEdit[channel]->isReadOnly()) {
                    nameHeld[channel] = false;
                    nameShell[channel].setText(heldName[channel]);
                }
            },
            Qt::QueuedConnection);
    }
    return QDialog::eventFilter(watched, event);
}

void DanteBox::mousePressEvent(QMouseEvent* event)
{
    // dragOffset is the press position within the window; a manual drag moves the window by the
    // cursor's global position minus that offset.
    dragOffset = event->pos();
    // Only a press on the header drags. The platform's own move is tried first, and the manual
    // drag is used only when it is refused.
    if (ui->label_top->geometry().contains(dragOffset) && !startSystemMove(this, event))
        dragging = true;
}

void DanteBox::mouseMoveEvent(QMouseEvent* event)
{
    if (dragging)
        move(event->globalPos() - dragOffset);
}

void DanteBox::mouseReleaseEvent(QMouseEvent*)
{
    dragging = false;
}
