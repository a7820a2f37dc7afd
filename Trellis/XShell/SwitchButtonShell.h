#ifndef TRELLIS_SWITCHBUTTONSHELL_H
#define TRELLIS_SWITCHBUTTONSHELL_H

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QAbstractButton>

class QPauseAnimation;

// Turns a push button into an animated ON/OFF switch. Only user clicks emit valueChanged.
class SwitchButtonShell : public QObject
{
    Q_OBJECT

public:
    explicit SwitchButtonShell(QObject* parent = nullptr);
    ~SwitchButtonShell() override;

    void attach(QAbstractButton* button, uint index);
    void setChecked(bool on);
    bool isChecked() const { return checked; }

    uint getIndex() const { return index; }
    // Thumb position, 0 (off, left) .. 15 (on, right); 16 after a resize while on.
    int getPosition() const { return position; }
    unsigned int getStep() const { return step; }
    // Where the thumb is drawn, in button coordinates.
    QRectF thumbRect() const;

signals:
    void valueChanged(uint index, bool kChecked);

private slots:
    void onClicked();
    void onFinished();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateStep();
    void paint();

    uint index = 0;
    // The form may go before the shell does.
    QPointer<QAbstractButton> button;
    bool checked = false;
    unsigned int step = 0;
    int position = 0;
    const unsigned int margin = 2;
    const unsigned int gap = 2;
    QPauseAnimation* animation;
};

#endif
