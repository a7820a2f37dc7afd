/*
 * Keeps a decimal value on an integer QAbstractSlider scaled by 10^decimals. The value is mirrored
 * into an optional spin box, label and read-only line edit, and buttons step it. attach must come
 * first, because setSingleStep, addButton and setSpinBox read its range and factor at call time.
 * The busy flag stops a widget's own change signal from echoing back while another widget updates
 * it. valueChanged fires on slider release, a button step or a spin box edit, not during a drag.
 */
#include "ButtonSliderShell.h"

#include <QAbstractButton>
#include <QtMath>

ButtonSliderShell::ButtonSliderShell(QObject* parent)
    : QObject(parent)
{
}

ButtonSliderShell::~ButtonSliderShell() = default;

int ButtonSliderShell::toSlider(double val) const
{
    // Rounded, not truncated: 0.29 * 100 is 28.999... in binary floating point.
    return int(qRound64(val * factor));
}

QString ButtonSliderShell::text(double val) const
{
    return QString::number(val, 'f', int(decimals));
}

void ButtonSliderShell::attach(QAbstractSlider* target, uint channel, double low, double high, uint places)
{
    if (!target)
        return;
    // Re-attaching drops all connections from the previous slider to this shell.
    if (slider)
        disconnect(slider, nullptr, this, nullptr);
    if (low > high)
        qSwap(low, high);
    slider = target;
    index = channel;
    minimum = low;
    maximum = high;
    decimals = places;
    factor = 1;
    // Example: 2 places give factor 100, so a range of 0.5..1.5 becomes 50..150 slider units.
    for (uint i = 0; i < decimals; ++i)
        factor *= 10;
    slider->setRange(toSlider(minimum), toSlider(maximum));
    connect(slider, &QAbstractSlider::valueChanged, this, &ButtonSliderShell::slider_onValueChanged);
    connect(slider, &QAbstractSlider::sliderReleased, this, &ButtonSliderShell::slider_onSliderReleased);
}

void ButtonSliderShell::setSingleStep(double step)
{
    singleStep = step;
    if (slider) {
        // The page step is one hundredth of the range in slider units: 0..50 with one decimal is
        // 500 units, which gives a page of 5.
        slider->setPageStep(int(qRound64((maximum - minimum) * factor / 100.0)));
        slider->setSingleStep(toSlider(step));
    }
    if (spinBox) {
        spinBox->setSingleStep(step);
        spinBox->setDecimals(int(decimals));
    }
}

void ButtonSliderShell::addButton(QWidget* button, double delta)
{
    if (!button)
        return;
    if (auto* b = qobject_cast<QAbstractButton*>(button))
        connect(b, &QAbstractButton::clicked, this, &ButtonSliderShell::pushButton_onClicked);
    else
        connect(button, SIGNAL(clicked()), this, SLOT(pushButton_onClicked()));
    // The delta is stored in slider units. Adding the same button again replaces its delta but
    // connects clicked once more, so the slot then runs once per add.
    buttons.insert(button, toSlider(delta));
    connect(button, &QObject::destroyed, this, [this](QObject* gone) {
        buttons.remove(static_cast<QWidget*>(gone));
    });
}

void ButtonSliderShell::setSpinBox(QDoubleSpinBox* box)
{
    if (spinBox)
        disconnect(spinBox, nullptr, this, nullptr);
    spinBox = box;
    if (!spinBox)
        return;
    busy = true;
    spinBox->setDecimals(int(decimals));
    spinBox->setRange(minimum, maximum);
    spinBox->setSingleStep(singleStep);
    spinBox->setValue(value());
    busy = false;
    // The spin box is connected only after it is filled, so its setup does not feed back into the
    // slider.
    connect(spinBox, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this,
            &ButtonSliderShell::doubleSpinBox_onValueChanged);
}

void ButtonSliderShell::setLabel(QLabel* widget)
{
    label = widget;
    if (label)
        label->setText(text(value()));
}

void ButtonSliderShell::setLineEdit(QLineEdit* widget)
{
    lineEdit = widget;
    if (lineEdit) {
        lineEdit->setReadOnly(true);
        lineEdit->setText(text(value()));
    }
}

void ButtonSliderShell::setEnabled(bool on)
{
    if (spinBox)
        spinBox->setEnabled(on);
    if (label)
        label->setEnabled(on);
    if (lineEdit)
        lineEdit->setEnabled(on);
    for (auto it = buttons.begin(); it != buttons.end(); ++it)
        it.key()->setEnabled(on);
    if (slider)
        slider->setEnabled(on);
}

double ButtonSliderShell::value() const
{
    return slider ? double(slider->value()) / factor : 0.0;
}

void ButtonSliderShell::showValue(double val)
{
    if (label)
        label->setText(text(val));
    if (lineEdit)
        lineEdit->setText(text(val));
}

void ButtonSliderShell::emitValue()
{
    const double val = value();
    emit valueChanged(index, val);
    emit valueChanged(index, text(val));
}

bool ButtonSliderShell::value(double val)
{
    if (!slider)
        return false;
    // Out-of-range input is clamped first. For example, with one decimal 2.34 becomes 23 units,
    // and a slider already at 23 makes the call a no-op that returns false.
    const int num = toSlider(qBound(minimum, val, maximum));
    if (num == slider->value())
        return false;
    // busy is saved rather than reset because doubleSpinBox_onValueChanged calls this with busy
    // already set. It keeps slider_onValueChanged from running on the setValue below.
    const bool wasBusy = busy;
    busy = true;
    slider->setValue(num);
    const double shown = value();
    showValue(shown);
    // Adding 1 keeps qFuzzyCompare usable at zero. The spin box is only rewritten when it differs.
    if (spinBox && !qFuzzyCompare(spinBox->value() + 1.0, shown + 1.0))
        spinBox->setValue(shown);
    busy = wasBusy;
    return true;
}

void ButtonSliderShell::pushButton_onClicked()
{
    auto* button = qobject_cast<QWidget*>(sender());
    if (!slider || !buttons.contains(button))
        return;
    const int current = slider->value();
    const int next = qBound(slider->minimum(), current + buttons.value(button), slider->maximum());
    if (next == current)
        return;
    busy = true;
    slider->setValue(next);
    const double shown = value();
    showValue(shown);
    if (spinBox)
        spinBox->setValue(shown);
    busy = false;
    emitValue();
}

void ButtonSliderShell::slider_onValueChanged(int num)
{
    if (busy)
        return;
    busy = true;
    const double val = double(num) / factor;
    showValue(val);
    if (spinBox)
        spinBox->setValue(val);
    busy = false;
}

void ButtonSliderShell::slider_onSliderReleased()
{
    emitValue();
}

void ButtonSliderShell::doubleSpinBox_onValueChanged(double val)
{
    if (busy)
        return;
    busy = true;
    if (value(val))
        emitValue();
    busy = false;
}
