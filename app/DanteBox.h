// The modal window in which the user configures one of the maker's four-channel input boxes.
#ifndef KORVEL_DANTEBOX_H
#define KORVEL_DANTEBOX_H

#include "EnterLineEditShell.h"
#include "PaMap.h"
#include "PiResolver.h"
#include "SwitchButtonShell.h"

#include <QByteArray>
#include <QDialog>
#include <QMetaObject>
#include <QPoint>
#include <QString>

#include <cstdint>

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
    void askInfo(uint8_t channel);
    void configInfo(uint8_t channel);
    // Sends the channel whose widget in `widgets` is `source`; nothing for another widget.
    template <typename Widget>
    void configInfoFor(Widget* const (&widgets)[kChannels], const QObject* source)
    {
        for (uint8_t i = 0; i < kChannels; ++i)
            if (widgets[i] == source)
                return configInfo(i);
    }

    Resolver* resolver() { return &boxResolver; }
    QString getDeviceName() const { return deviceName; }
    QString getVendorID() const { return vendorID; }

signals:
    void messageSend(QString deviceName, QString vendorID, QByteArray data);

private slots:
    void onReply(PaMap paMap);
    void pushButton_reflash_onClicked();
    void rtClose_onClicked();
    void horizontalSlider_gain_onSlider(int value);
    void phantom_onValueChange(uint index, bool kChecked);
    void pushButton_mute_onClicked();
    void lineEdit_onEditChanged(uint index, QString text);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void sendPacket(const QByteArray& packet);
    QString label() const;

    QString deviceName;
    QString vendorID;
    EnterLineEditShell nameShell[kChannels];
    SwitchButtonShell phantomShell[kChannels];
    bool dragging = false;
    QPoint dragOffset;
    Resolver boxResolver;
    QDanteConMon* conMon;
    Ui::DanteBox* ui;

    QAbstractSlider* slider[kChannels];
    QPushButton* mute[kChannels];
    QLineEdit* nameEdit[kChannels];
    bool replied[kChannels] = {};
    bool filling = false;
    QMetaObject::Connection sendConnection;
    QMetaObject::Connection replyConnection;
};

#endif
