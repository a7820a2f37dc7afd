// The modal window in which the user configures one of the maker's four-channel input boxes.
#ifndef KORVEL_DANTEBOX_H
#define KORVEL_DANTEBOX_H

#include "BoxCodec.h"
#include "EnterLineEditShell.h"
#include "PaMap.h"
#include "PiResolver.h"
#include "SwitchButtonShell.h"

#include <QByteArray>
#include <QDialog>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QPoint>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <memory>

class QAbstractSlider;
class QDanteConMon;
class QLineEdit;
class QPushButton;

namespace Ui {
class DanteBox;
}

class DanteBox : public QDialog
{
    Q_OBJECT

public:
    // Renders box frames for the message log.
    class Resolver : public PiResolver
    {
    public:
        Resolver();
        QString messageText(QByteArray data) override;
    };

    static constexpr int kChannels = 4;

    explicit DanteBox(QDanteConMon* conMon, QWidget* parent = nullptr);
    ~DanteBox() override;

    // Reads the box's four channels and runs the window modally until it is closed.
    void configure(QString deviceName, QString vendorID);
    // The first half of configure: remembers the box and asks for channel 0, without the modal
    // loop (for a caller that shows the window itself).
    void prepare(QString deviceName, QString vendorID);
    // The box's IPv4 address, shown beside its name in the header.
    void setAddress(const QString& address);
    // The Dante model id that saved presets name (the maker's box by default).
    void setModelId(const QString& modelId);

    // Writes what the box reported for its four channels to a preset file; false, with the
    // reason, when a channel has not been reported yet or the file cannot be written.
    bool savePreset(const QString& path, QString* error);
    // Shows a preset file's settings and sends them, each channel then read back; false, with
    // the reason, when the file is refused (nothing is sent then).
    bool loadPreset(const QString& path, QString* error);
    void askInfo(uint8_t channel);
    void configInfo(uint8_t channel);

    // The settings the widgets of a channel show, as they would be sent.
    ChannelInfo shownChannel(uint8_t channel) const;
    // Shows the settings in the channel's widgets and sends them to the box.
    void applyChannel(const ChannelInfo& info);
    // Why the last change of a channel is not known to have reached the box; empty when it has
    // (or when nothing was changed).
    QString notAppliedReason(int channel) const;

    Resolver* resolver() { return &boxResolver; }
    QString getDeviceName() const { return deviceName; }
    QString getVendorID() const { return vendorID; }

    // How long the box has to confirm a change that was held back while the server was away.
    static constexpr int kConfirmMs = 3000;
    // A change sent this shortly before the connection was found lost may not have left.
    static constexpr int kLossWindowMs = 5000;

signals:
    void messageSend(QString deviceName, QString vendorID, QByteArray data);

private slots:
    void onReply(PaMap paMap);
    void pushButton_reflash_onClicked();
    void pushButton_revert_onClicked();
    void pushButton_savePreset_onClicked();
    void pushButton_loadPreset_onClicked();
    void rtClose_onClicked();
    void phantom_onValueChange(uint index, bool kChecked);
    void lineEdit_onEditChanged(uint index, QString text);
    void onConnectionChanged(bool connected);

public slots:
    // Closing with changes the box has not confirmed says so first: they go with the window.
    void done(int result) override;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void sendPacket(const QByteArray& packet);
    QString label() const;
    // Shows a channel's settings without sending anything.
    void showChannel(const ChannelInfo& info);
    void setNotApplied(int channel, const QString& reason);
    void onConfirmTimeout();
    void updateHeader();
    int channelOfNameEdit(const QObject* object) const;

    QString deviceName;
    QString vendorID;
    QString address;
    QString modelId = QStringLiteral("_0000000000000002");
    EnterLineEditShell nameShell[kChannels];
    SwitchButtonShell phantomShell[kChannels];
    bool dragging = false;
    QPoint dragOffset;
    Resolver boxResolver;
    QDanteConMon* conMon;
    std::unique_ptr<Ui::DanteBox> ui;

    QAbstractSlider* slider[kChannels];
    QPushButton* mute[kChannels];
    QLineEdit* nameEdit[kChannels];
    bool replied[kChannels] = {};
    // What each channel held when the window opened (its first reply), for "Revert".
    ChannelInfo opened[kChannels] = {};
    // The latest report of each channel, for "Save preset".
    ChannelInfo reported[kChannels] = {};
    bool hasReport[kChannels] = {};
    bool filling = false;
    // A reply's name that arrived while the user was editing that name.
    QString heldName[kChannels];
    bool nameHeld[kChannels] = {};
    // Changes the box has not confirmed yet, and read-back questions that are still open.
    QString notApplied[kChannels];
    int readBacks[kChannels] = {};
    QTimer confirmTimer;
    // When each channel was last sent, to know what a lost connection may have taken along.
    QElapsedTimer sentAt[kChannels];
    QMetaObject::Connection sendConnection;
    QMetaObject::Connection replyConnection;
    QMetaObject::Connection linkConnection;
};

#endif
