#include "DanteBox.h"

#include "BoxCodec.h"
#include "QDanteConMon.h"
#include "SystemMove.h"
#include "ui_DanteBox.h"

#include <QMouseEvent>

#include <cstring>

DanteBox::Resolver::Resolver()
    : PiResolver(QStringLiteral("DanteBox"))
{
}

QString DanteBox::Resolver::messageText(QByteArray data)
{
    return renderBoxFrame(data);
}

DanteBox::DanteBox(QDanteConMon* conMon_, QWidget* parent)
    : QDialog(parent, Qt::FramelessWindowHint | Qt::Dialog)
    , conMon(conMon_)
    , ui(new Ui::DanteBox)
{
    ui->setupUi(this);
    setWindowFlags(Qt::FramelessWindowHint | Qt::Dialog);
    ui->pushButton_close->hide();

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
    }

    if (conMon) {
        sendConnection = connect(this, &DanteBox::messageSend, conMon,
                                 &QDanteConMon::onSendControlMessage, Qt::QueuedConnection);
        // The messaging thread waits until the reply has been handled here.
        replyConnection = connect(conMon, &QDanteConMon::statusMassageReceived, this,
                                  &DanteBox::onReply, Qt::BlockingQueuedConnection);
    }
    for (uint i = 0; i < kChannels; ++i) {
        connect(&nameShell[i], &EnterLineEditShell::editChanged, this,
                &DanteBox::lineEdit_onEditChanged);
        connect(mute[i], &QPushButton::clicked, this, &DanteBox::pushButton_mute_onClicked);
    }
    connect(ui->pushButton_reflash, &QPushButton::clicked, this,
            &DanteBox::pushButton_reflash_onClicked);
    connect(ui->rtClose, &QToolButton::clicked, this, &DanteBox::rtClose_onClicked);
    connect(ui->pushButton_close, &QPushButton::clicked, this, &DanteBox::rtClose_onClicked);
}

DanteBox::~DanteBox()
{
    disconnect(sendConnection);
    disconnect(replyConnection);
    delete ui;
}

void DanteBox::configure(QString deviceName_, QString vendorID_)
{
    prepare(deviceName_, vendorID_);
    exec();
}

void DanteBox::prepare(QString deviceName_, QString vendorID_)
{
    deviceName = deviceName_;
    vendorID = vendorID_;
    askInfo(0);
}

void DanteBox::askInfo(uint8_t channel)
{
    sendPacket(askInfoPacket(channel));
}

void DanteBox::configInfo(uint8_t channel)
{
    if (channel >= kChannels)
        return;
    ChannelInfo info{};
    info.channel = channel;
    info.level = uint8_t(slider[channel]->value());
    info.flags = uint8_t((phantomShell[channel].isChecked() ? ChannelPhantom : 0)
                         | (mute[channel]->isChecked() ? ChannelMute : 0));
    info.reserved = 0;
    writeName(info.name, kChannelNameSize, nameEdit[channel]->text());
    sendPacket(configInfoPacket(info));
}

QString DanteBox::label() const
{
    return deviceName + QLatin1Char(' ') + vendorID;
}

void DanteBox::sendPacket(const QByteArray& packet)
{
    const QByteArray bytes = packFrame(packet).toLatin1();
    emit messageSend(deviceName, vendorID, bytes);
    emit boxResolver.dataSend(bytes, label(), PiResolver::Ascii);
}

void DanteBox::onReply(PaMap paMap)
{
    PaMapRef map(&paMap);
    if (map["DeviceName"].value() != deviceName || map["VendorID"].value() != vendorID)
        return;

    const QString body = map["Body"].value();
    const QByteArray packet = unpackFrame(body);
    emit boxResolver.dataReceived(body.toLatin1(), label(), PiResolver::Ascii);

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

    filling = true;
    slider[channel]->setValue(info.level);
    phantomShell[channel].setChecked(info.flags & ChannelPhantom);
    mute[channel]->setChecked(info.flags & ChannelMute);
    nameShell[channel].setText(readName(info.name, kChannelNameSize));
    filling = false;

    if (!replied[channel]) {
        replied[channel] = true;
        connect(slider[channel], &QAbstractSlider::valueChanged, this,
                &DanteBox::horizontalSlider_gain_onSlider);
        connect(&phantomShell[channel], &SwitchButtonShell::valueChanged, this,
                &DanteBox::phantom_onValueChange);
    }

    if (channel + 1 < kChannels)
        askInfo(uint8_t(channel + 1));
}

void DanteBox::pushButton_reflash_onClicked()
{
    askInfo(0);
}

void DanteBox::rtClose_onClicked()
{
    close();
}

void DanteBox::horizontalSlider_gain_onSlider(int)
{
    if (filling)
        return;
    configInfoFor(slider, sender());
}

void DanteBox::phantom_onValueChange(uint index, bool)
{
    if (index < kChannels)
        configInfo(uint8_t(index));
}

void DanteBox::pushButton_mute_onClicked()
{
    configInfoFor(mute, sender());
}

void DanteBox::lineEdit_onEditChanged(uint index, QString)
{
    if (index < kChannels)
        configInfo(uint8_t(index));
}

void DanteBox::mousePressEvent(QMouseEvent* event)
{
    dragOffset = event->pos();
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
