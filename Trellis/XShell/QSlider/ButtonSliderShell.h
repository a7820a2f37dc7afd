/*
 * Declares the slider shell: its setup calls, two valueChanged overloads carrying the channel
 * index, and private slots wired to the slider, buttons and spin box.
 */
#ifndef TRELLIS_BUTTONSLIDERSHELL_H
#define TRELLIS_BUTTONSLIDERSHELL_H

#include <QAbstractSlider>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

// Ties an integer slider to a decimal value (slider units = value * 10^decimals), with an
// optional spin box, display label or line edit, and step buttons.
class ButtonSliderShell : public QObject
{
    Q_OBJECT

public:
    explicit ButtonSliderShell(QObject* parent = nullptr);
    ~ButtonSliderShell() override;

    void attach(QAbstractSlider* slider, uint index, double minimum, double maximum, uint decimals);
    void setSingleStep(double step);
    void addButton(QWidget* button, double delta);
    void setSpinBox(QDoubleSpinBox* spinBox);
    void setLabel(QLabel* label);
    void setLineEdit(QLineEdit* lineEdit);
    void setEnabled(bool on);
    double value() const;

    uint getIndex() const { return index; }
    unsigned int getDecimals() const { return decimals; }
    unsigned int getFactor() const { return factor; }

signals:
    void valueChanged(uint index, double val);
    // Emitted at the same moment as the numeric signal, with the value formatted to the configured
    // decimals.
    void valueChanged(uint index, QString val);

public slots:
    // This is a slot so it can be connected directly. It updates the widgets but emits nothing,
    // and returns whether the slider moved.
    bool value(double val);

private slots:
    void pushButton_onClicked();
    void slider_onValueChanged(int num);
    void slider_onSliderReleased();
    void doubleSpinBox_onValueChanged(double val);

private:
    int toSlider(double val) const;
    QString text(double val) const;
    void showValue(double val);
    void emitValue();

    // The QPointer fields read as null once their widget is destroyed, and every use checks them
    // first.
    QPointer<QAbstractSlider> slider;
    uint index = 0;
    double minimum = 0;
    double maximum = 0;
    double singleStep = 0;
    unsigned int decimals = 0;
    unsigned int factor = 1;
    // Maps each button widget to its step in slider units.
    QMap<QWidget*, int> buttons;
    QPointer<QDoubleSpinBox> spinBox;
    QPointer<QLabel> label;
    QPointer<QLineEdit> lineEdit;
    bool busy = false;
};

#endif
