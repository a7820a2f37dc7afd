// The widget shells: switch button, line edit and slider, driven by QTest input events. The
// switch's 30 ms animation is advanced by hand, one step per call.
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPauseAnimation>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QtTest>

#include "ButtonSliderShell.h"
#include "EnterLineEditShell.h"
#include "SwitchButtonShell.h"

namespace {

// The step helpers reach the shell's animation only through this lookup by object name, so the
// child must be named "animation" for them to find it.
QPauseAnimation* animationOf(SwitchButtonShell& shell)
{
    return shell.findChild<QPauseAnimation*>(QStringLiteral("animation"));
}

// Lets the running 30 ms step end now; returns false if no step was running.
bool stepAnimation(SwitchButtonShell& shell)
{
    QPauseAnimation* a = animationOf(shell);
    if (a->state() != QAbstractAnimation::Running)
        return false;
    // Jumping to the end finishes the 30 ms pause at once, so whatever the shell does when a step
    // ends runs now instead of after a real wait. The tests below expect one thumb position per
    // finished step.
    a->setCurrentTime(a->duration());
    return true;
}

// Runs the animation to its rest and returns the positions it passed through.
QList<int> runAnimation(SwitchButtonShell& shell)
{
    QList<int> positions;
    int last = shell.getPosition();
    // The loop ends once no step is running, i.e. the thumb has come to rest. The guard caps it at
    // 100 steps in case the animation keeps restarting. Only changed positions are recorded, so a
    // step that leaves the thumb in place adds nothing.
    for (int guard = 0; guard < 100 && stepAnimation(shell); ++guard) {
        if (shell.getPosition() != last)
            positions << shell.getPosition();
        last = shell.getPosition();
    }
    return positions;
}

// Both ends are included and it counts down when from > to: range(14, 0) yields 14, 13, …, 0 (15
// values), and range(3, 3) yields just 3.
QList<int> range(int from, int to)
{
    QList<int> out;
    const int dir = from <= to ? 1 : -1;
    for (int i = from;; i += dir) {
        out << i;
        if (i == to)
            break;
    }
    return out;
}

} // namespace

// QTest runs each private slot as one test function. A slot ending in _data supplies the rows that
// the slot of the same name without the suffix reads back through QFETCH.
class TestShells : public QObject
{
    Q_OBJECT

private slots:
    void switchAttach();
    void switchClickEmitsAtOnce();
    void switchSetCheckedNeverEmits();
    void switchResizeWhileOn();
    void switchQuickClicksReverse();
    void switchPaintsWithoutCrash();
    void switchShowsFocus_data();
    void switchShowsFocus();
    void switchThumbReachesEnds_data();
    void switchThumbReachesEnds();

    void lineEditSingleClickDoesNothing();
    void lineEditDoubleClickStartsEditing();
    void lineEditReturnEmitsOnlyWhenChanged();
    void lineEditEscapeRestores();
    void lineEditKeypadEnterDoesNotFinish();
    void lineEditLocked();
    void lineEditFocusOut();
    void lineEditRestingKeysKeepText();
    void lineEditSecondAttachIgnored();

    void sliderRangeAndSteps();
    void sliderReversedRange();
    void sliderValueAndWidgets();
    void sliderButtonsAndRelease();
    void sliderSpinBox();
};

// ---- switch ----

void TestShells::switchAttach()
{
    QPushButton button(QStringLiteral("Phantom"));
    button.resize(128, 30);
    SwitchButtonShell shell;
    shell.attach(&button, 2);
    QVERIFY(button.isCheckable());
    QVERIFY(!shell.isChecked());
    QCOMPARE(shell.getPosition(), 0);
    // Unsigned integer arithmetic: (128 − 8) / 2 / 15 = 60 / 15 = 4. This is half the track left
    // after 4 pixels are taken at each side, split over the 15 thumb positions.
    QCOMPARE(shell.getStep(), (128u - 8u) / 2u / 15u);
    QCOMPARE(animationOf(shell)->duration(), 30);
}

void TestShells::switchClickEmitsAtOnce()
{
    QPushButton button;
    button.resize(128, 30);
    SwitchButtonShell shell;
    shell.attach(&button, 3);
    QSignalSpy spy(&shell, &SwitchButtonShell::valueChanged);

    QTest::mouseClick(&button, Qt::LeftButton);
    QCOMPARE(spy.count(), 1);
    // The first argument is the index given to attach (3 here), and the second is the new checked
    // state.
    QCOMPARE(spy.at(0).at(0).toUInt(), 3u);
    QCOMPARE(spy.at(0).at(1).toBool(), true);
    QVERIFY(shell.isChecked());
    QVERIFY(button.isChecked());
    // The thumb has not moved yet: the state is reported before the animation runs.
    QCOMPARE(shell.getPosition(), 0);
    // The thumb climbs one position per step from 0 to 15, so 15 is the resting position when on.
    QCOMPARE(runAnimation(shell), range(1, 15));

    QTest::mouseClick(&button, Qt::LeftButton);
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(1).at(1).toBool(), false);
    QVERIFY(!button.isChecked());
    // Switching off runs the same path backwards, starting one below the on rest of 15.
    QCOMPARE(runAnimation(shell), range(14, 0));
}

void TestShells::switchSetCheckedNeverEmits()
{
    QPushButton button;
    button.resize(128, 30);
    SwitchButtonShell shell;
    shell.attach(&button, 0);
    QSignalSpy spy(&shell, &SwitchButtonShell::valueChanged);

    // The programmatic path changes both the shell and the button and starts the animation, yet
    // the spy stays empty to the end of this test.
    shell.setChecked(true);
    QVERIFY(shell.isChecked());
    QVERIFY(button.isChecked());
    QCOMPARE(animationOf(shell)->state(), QAbstractAnimation::Running);
    runAnimation(shell);
    QCOMPARE(shell.getPosition(), 15);

    // Setting the state it already has starts nothing.
    shell.setChecked(true);
    // The earlier run has already finished, so Stopped here shows that the repeated call started
    // no new run.
    QCOMPARE(animationOf(shell)->state(), QAbstractAnimation::Stopped);
    shell.setChecked(false);
    QVERIFY(!button.isChecked());
    QCOMPARE(spy.count(), 0);
}

void TestShells::switchResizeWhileOn()
{
    QPushButton button;
    button.resize(128, 30);
    button.show();
    QVERIFY(QTest::qWaitForWindowExposed(&button));
    SwitchButtonShell shell;
    shell.attach(&button, 0);
    shell.setChecked(true);
    runAnimation(shell);

    button.resize(188, 30);
    // After a resize while on, the test expects 16, one past the 15 a normal swing reaches. The
    // new step is (188 − 8) / 2 / 15 = 90 / 15 = 6.
    QCOMPARE(shell.getPosition(), 16);
    QCOMPARE(shell.getStep(), (188u - 8u) / 2u / 15u);

    // The next click runs the thumb down from 16.
    QTest::mouseClick(&button, Qt::LeftButton);
    QVERIFY(!shell.isChecked());
    QCOMPARE(runAnimation(shell), range(15, 0));

    // Resized while off, the thumb rests at 0.
    button.resize(128, 30);
    QCOMPARE(shell.getPosition(), 0);
}

void TestShells::switchQuickClicksReverse()
{
    QPushButton button;
    button.resize(128, 30);
    button.show();
    QVERIFY(QTest::qWaitForWindowExposed(&button));
    SwitchButtonShell shell;
    shell.attach(&button, 1);
    QSignalSpy spy(&shell, &SwitchButtonShell::valueChanged);

    QTest::mouseClick(&button, Qt::LeftButton);
    for (int i = 0; i < 5; ++i)
        QVERIFY(stepAnimation(shell));
    // Five finished steps from 0 leave the thumb at 5, partway through its swing.
    QCOMPARE(shell.getPosition(), 5);

    // Second click within the swing: reported at once, the thumb turns back from where it is.
    QTest::mouseClick(&button, Qt::LeftButton);
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(1).at(1).toBool(), false);
    // The reversal begins at 5, so the first new position is 4 rather than 14.
    QCOMPARE(runAnimation(shell), range(4, 0));

    // A resize during a swing leaves the thumb where the animation has it.
    QTest::mouseClick(&button, Qt::LeftButton);
    stepAnimation(shell);
    stepAnimation(shell);
    button.resize(150, 30);
    // Two steps from 0 leave the thumb at 2. The resize does not snap it to a rest position while
    // the swing is running.
    QCOMPARE(shell.getPosition(), 2);
}

void TestShells::switchShowsFocus_data()
{
    QTest::addColumn<bool>("on");
    QTest::newRow("off") << false;
    QTest::newRow("on") << true;
}

void TestShells::switchShowsFocus()
{
    QFETCH(bool, on);
    QWidget window;
    auto* button = new QPushButton(QStringLiteral("Phantom"), &window);
    auto* other = new QPushButton(QStringLiteral("Other"), &window);
    button->setGeometry(0, 0, 100, 28);
    other->setGeometry(0, 40, 100, 28);
    SwitchButtonShell shell;
    shell.attach(button, 0);
    shell.setChecked(on);
    // The empty body drains the animation without recording positions, so the thumb is at rest
    // before the window is grabbed.
    while (stepAnimation(shell)) {
    }
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    // Focus goes to the other button first, so that the first grab shows the switch without focus.
    other->setFocus();
    QTRY_VERIFY(other->hasFocus());
    const QImage without = button->grab().toImage();
    button->setFocus();
    QTRY_VERIFY(button->hasFocus());
    const QImage with = button->grab().toImage();
    // A ring along the edge: many pixels of the outline change, on either track.
    int changed = 0;
    // Three rows are sampled across the full width: one pixel in from the top, the middle row, and
    // one pixel in from the bottom. With a 100-pixel-wide button that makes 300 sampled pixels.
    for (int x = 0; x < with.width(); ++x)
        for (int y : {1, with.height() / 2, with.height() - 2})
            changed += with.pixel(x, y) != without.pixel(x, y);
    // At least 40 of the sampled pixels must differ; the failure message prints the actual count.
    QVERIFY2(changed >= 40, qPrintable(QString::number(changed)));
}

void TestShells::switchPaintsWithoutCrash()
{
    QPushButton button(QStringLiteral("Phantom"));
    button.resize(100, 28);
    SwitchButtonShell shell;
    shell.attach(&button, 0);
    QImage off = button.grab().toImage();
    shell.setChecked(true);
    runAnimation(shell);
    QImage on = button.grab().toImage();
    // The on and off states must paint differently.
    QVERIFY(off != on);
    button.setEnabled(false);
    // A disabled button must still produce a non-null picture.
    QVERIFY(!button.grab().isNull());
}

void TestShells::switchThumbReachesEnds_data()
{
    QTest::addColumn<int>("width");
    // Step sizes follow (width − 8) / 2 / 15 in integer division: 90 → 2, 96 → 2, 128 → 4, 201 →
    // 6. Only 128 divides evenly, so the other widths check that the thumb still meets the track's
    // ends despite the remainder.
    QTest::newRow("90, the box window's minimum") << 90;
    QTest::newRow("96") << 96;
    QTest::newRow("128, whole steps") << 128;
    QTest::newRow("201") << 201;
}

void TestShells::switchThumbReachesEnds()
{
    QFETCH(int, width);
    QPushButton button;
    button.resize(width, 30);
    button.show();
    QVERIFY(QTest::qWaitForWindowExposed(&button));
    SwitchButtonShell shell;
    shell.attach(&button, 0);
    // Off: the thumb covers the left half ("ON"), inside margin and gap.
    QCOMPARE(shell.thumbRect(), QRectF(4, 4, (width - 8) / 2.0, 22));
    shell.setChecked(true);
    runAnimation(shell);
    // On: it covers the right half ("OFF") exactly.
    QCOMPARE(shell.thumbRect().right(), width - 4.0);
    // For width 128 the thumb runs from 64 to 124: width 60, ending 4 pixels from the right edge.
    QCOMPARE(shell.thumbRect().left(), width / 2.0);
    // Resized while on (position 16), it stays inside the track.
    button.resize(width + 10, 30);
    QCOMPARE(shell.getPosition(), 16);
    // The thumb's right edge must follow the new width, staying 4 pixels inside it.
    QCOMPARE(shell.thumbRect().right(), width + 10 - 4.0);
}

// ---- line edit ----

void TestShells::lineEditSingleClickDoesNothing()
{
    QLineEdit edit;
    EnterLineEditShell shell;
    shell.attach(&edit, 1);
    // Attaching puts the edit at rest: read-only and frameless.
    QVERIFY(edit.isReadOnly());
    QVERIFY(!edit.hasFrame());
    shell.setText(QStringLiteral("Line 1"));
    // A single click must leave the edit at rest.
    QTest::mouseClick(&edit, Qt::LeftButton);
    QVERIFY(edit.isReadOnly());
    QVERIFY(!shell.isEditing());
}

void TestShells::lineEditDoubleClickStartsEditing()
{
    QLineEdit edit;
    EnterLineEditShell shell;
    shell.attach(&edit, 1);
    shell.setText(QStringLiteral("Line 1"));
    QTest::mouseDClick(&edit, Qt::LeftButton);
    QVERIFY(!edit.isReadOnly());
    // A double-click makes the edit writable and selects the whole text, so typing replaces it.
    QCOMPARE(edit.selectedText(), QStringLiteral("Line 1"));
    QVERIFY(edit.testAttribute(Qt::WA_InputMethodEnabled));

    // Only the left button starts editing.
    QLineEdit other;
    EnterLineEditShell otherShell;
    otherShell.attach(&other, 2);
    // A right-button double-click must leave the edit at rest.
    QTest::mouseDClick(&other, Qt::RightButton);
    QVERIFY(other.isReadOnly());
}

void TestShells::lineEditReturnEmitsOnlyWhenChanged()
{
    QLineEdit edit;
    EnterLineEditShell shell;
    shell.attach(&edit, 2);
    shell.setText(QStringLiteral("Line 1"));
    QSignalSpy spy(&shell, &EnterLineEditShell::editChanged);

    QTest::mouseDClick(&edit, Qt::LeftButton);
    QTest::keyClick(&edit, Qt::Key_Return);
    // Return without typing returns to rest and clears the selection. No signal is sent because
    // the text is unchanged.
    QVERIFY(edit.isReadOnly());
    QVERIFY(!edit.hasSelectedText());
    QCOMPARE(spy.count(), 0);

    QTest::mouseDClick(&edit, Qt::LeftButton);
    QTest::keyClicks(&edit, QStringLiteral("Vocal"));
    QTest::keyClick(&edit, Qt::Key_Return);
    QVERIFY(edit.isReadOnly());
    QCOMPARE(spy.count(), 1);
    // editChanged carries the attach index (2) and the finished text.
    QCOMPARE(spy.at(0).at(0).toUInt(), 2u);
    QCOMPARE(spy.at(0).at(1).toString(), QStringLiteral("Vocal"));

    // A change typed and typed back is no change.
    QTest::mouseDClick(&edit, Qt::LeftButton);
    QTest::keyClicks(&edit, QStringLiteral("Vocal"));
    QTest::keyClick(&edit, Qt::Key_Return);
    QCOMPARE(spy.count(), 1);
}

void TestShells::lineEditEscapeRestores()
{
    QLineEdit edit;
    EnterLineEditShell shell;
    shell.attach(&edit, 0);
    shell.setText(QStringLiteral("Line 1"));
    QSignalSpy spy(&shell, &EnterLineEditShell::editChanged);

    QTest::mouseDClick(&edit, Qt::LeftButton);
    QTest::keyClicks(&edit, QStringLiteral("Drums"));
    QCOMPARE(edit.text(), QStringLiteral("Drums"));
    // Escape brings back the text held when editing began, returns to rest and reports nothing.
    QTest::keyClick(&edit, Qt::Key_Escape);
    QCOMPARE(edit.text(), QStringLiteral("Line 1"));
    QVERIFY(edit.isReadOnly());
    QCOMPARE(spy.count(), 0);
}

void TestShells::lineEditKeypadEnterDoesNotFinish()
{
    QLineEdit edit;
    EnterLineEditShell shell;
    shell.attach(&edit, 0);
    shell.setText(QStringLiteral("Line 1"));
    QSignalSpy spy(&shell, &EnterLineEditShell::editChanged);

    QTest::mouseDClick(&edit, Qt::LeftButton);
    QTest::keyClicks(&edit, QStringLiteral("Bass"));
    QTest::keyClick(&edit, Qt::Key_Enter, Qt::KeypadModifier);
    // Keypad Enter leaves editing running and reports nothing.
    QVERIFY(!edit.isReadOnly());
    QCOMPARE(spy.count(), 0);
    // Return with the keypad modifier is the keypad key too.
    QTest::keyClick(&edit, Qt::Key_Return, Qt::KeypadModifier);
    QVERIFY(!edit.isReadOnly());
    // Only plain Return finishes here, reporting the text typed before the keypad keys.
    QTest::keyClick(&edit, Qt::Key_Return);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(1).toString(), QStringLiteral("Bass"));
}

void TestShells::lineEditLocked()
{
    QLineEdit edit;
    EnterLineEditShell shell;
    shell.attach(&edit, 0);
    // While locked, a double-click must not start editing; unlocking allows it again.
    shell.setLocked(true);
    QVERIFY(shell.isLocked());
    QTest::mouseDClick(&edit, Qt::LeftButton);
    QVERIFY(edit.isReadOnly());
    shell.setLocked(false);
    QTest::mouseDClick(&edit, Qt::LeftButton);
    QVERIFY(!edit.isReadOnly());
}

void TestShells::lineEditFocusOut()
{
    QLineEdit edit;
    EnterLineEditShell shell;
    shell.attach(&edit, 1);
    shell.setText(QStringLiteral("Line 1"));
    QSignalSpy spy(&shell, &EnterLineEditShell::editChanged);

    // Resting: focus out is swallowed.
    QFocusEvent restingOut(QEvent::FocusOut, Qt::TabFocusReason);
    // sendEvent returning true shows the focus-out was consumed while resting, and nothing is
    // reported.
    QVERIFY(QCoreApplication::sendEvent(&edit, &restingOut));
    QCOMPARE(spy.count(), 0);

    QTest::mouseDClick(&edit, Qt::LeftButton);
    QTest::keyClicks(&edit, QStringLiteral("Keys"));
    QFocusEvent out(QEvent::FocusOut, Qt::MouseFocusReason);
    // Losing focus while editing finishes like Return: back to read-only with the changed text
    // reported.
    QCoreApplication::sendEvent(&edit, &out);
    QVERIFY(edit.isReadOnly());
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(1).toString(), QStringLiteral("Keys"));
}

void TestShells::lineEditRestingKeysKeepText()
{
    QLineEdit edit;
    EnterLineEditShell shell;
    shell.attach(&edit, 1);
    QSignalSpy spy(&shell, &EnterLineEditShell::editChanged);
    // A reply fills the field after an edit; Escape or Return on the resting field must
    // neither bring back the old text nor report one.
    QTest::mouseDClick(&edit, Qt::LeftButton);
    QTest::keyClicks(&edit, QStringLiteral("Old"));
    QTest::keyClick(&edit, Qt::Key_Return);
    QCOMPARE(spy.count(), 1);
    // setText after an edit replaces the text Escape would bring back, so the resting Escape
    // leaves "From box" shown.
    shell.setText(QStringLiteral("From box"));
    QTest::keyClick(&edit, Qt::Key_Escape);
    QCOMPARE(edit.text(), QStringLiteral("From box"));
    // Return on a resting field reports nothing; the count stays at the one from the earlier edit.
    QTest::keyClick(&edit, Qt::Key_Return);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(shell.text(), QStringLiteral("From box"));
}

void TestShells::lineEditSecondAttachIgnored()
{
    QLineEdit first, second;
    EnterLineEditShell shell;
    // An unattached shell reports an empty text.
    QCOMPARE(shell.text(), QString());
    shell.setText(QStringLiteral("ignored"));
    // A null widget is ignored, so the next attach is still the first real one.
    shell.attach(nullptr, 0);
    shell.attach(&first, 0);
    shell.attach(&second, 1);
    QVERIFY(first.isReadOnly());
    // The second attach is ignored: that edit keeps QLineEdit's default writable state, and the
    // index stays 0.
    QVERIFY(!second.isReadOnly());
    QCOMPARE(shell.getIndex(), 0u);
}

// ---- slider ----

void TestShells::sliderRangeAndSteps()
{
    QSlider slider(Qt::Horizontal);
    ButtonSliderShell shell;
    shell.attach(&slider, 0, 0.0, 1.0, 2);
    // Two decimals give a factor of 10² = 100, so the range 0.0–1.0 maps onto slider integers
    // 0–100.
    QCOMPARE(shell.getFactor(), 100u);
    QCOMPARE(slider.minimum(), 0);
    QCOMPARE(slider.maximum(), 100);
    shell.setSingleStep(0.05);
    QCOMPARE(slider.pageStep(), 1);
    // 0.05 × 100 = 5 slider units. The page step expected here is 1.
    QCOMPARE(slider.singleStep(), 5);
}

void TestShells::sliderReversedRange()
{
    QSlider slider;
    ButtonSliderShell shell;
    // One decimal gives factor 10. The ends are ordered before scaling: −3.0 becomes the minimum
    // (−30) and 12.5 the maximum (125).
    shell.attach(&slider, 0, 12.5, -3.0, 1);
    QCOMPARE(slider.minimum(), -30);
    QCOMPARE(slider.maximum(), 125);
    // A null slider is ignored and the earlier slider keeps its range.
    shell.attach(nullptr, 0, 0, 1, 0);
    QCOMPARE(slider.maximum(), 125);
}

void TestShells::sliderValueAndWidgets()
{
    QSlider slider;
    QLabel label;
    QLineEdit line;
    ButtonSliderShell shell;
    QCOMPARE(shell.value(), 0.0);
    // Before attach, value() reads 0.0 and setting a value returns false.
    QVERIFY(!shell.value(0.5));
    shell.attach(&slider, 4, 0.0, 1.0, 2);
    shell.setLabel(&label);
    shell.setLineEdit(&line);
    // The line edit is made read-only, used only to show the value.
    QVERIFY(line.isReadOnly());
    // The label shows the value with the attach's two decimals.
    QCOMPARE(label.text(), QStringLiteral("0.00"));
    QSignalSpy spy(&shell, QOverload<uint, double>::of(&ButtonSliderShell::valueChanged));

    // 0.29 is 28.999... in binary floating point; the slider must still land on 29.
    QVERIFY(shell.value(0.29));
    // 0.29 × 100 must round to 29, not truncate to 28.
    QCOMPARE(slider.value(), 29);
    QCOMPARE(label.text(), QStringLiteral("0.29"));
    QCOMPARE(line.text(), QStringLiteral("0.29"));
    // Setting the value it already has returns false; the return value reports whether anything
    // changed.
    QVERIFY(!shell.value(0.29));
    // 7.0 lies above the range, so it is clamped to 1.0 and the slider goes to its maximum of 100.
    QVERIFY(shell.value(7.0));
    QCOMPARE(slider.value(), 100);
    QCOMPARE(shell.value(), 1.0);
    // None of the programmatic value() calls above emitted a signal.
    QCOMPARE(spy.count(), 0);

    // Moving the slider shows the value without reporting it; the release reports it.
    slider.setValue(42);
    QCOMPARE(label.text(), QStringLiteral("0.42"));
    QCOMPARE(spy.count(), 0);

    shell.setEnabled(false);
    // Disabling the shell disables every widget attached to it.
    QVERIFY(!slider.isEnabled() && !label.isEnabled() && !line.isEnabled());
    shell.setEnabled(true);
    QVERIFY(slider.isEnabled());
}

void TestShells::sliderButtonsAndRelease()
{
    QSlider slider;
    QPushButton up, down;
    QLabel label;
    ButtonSliderShell shell;
    // One decimal gives factor 10, so the slider runs 0–10.
    shell.attach(&slider, 7, 0.0, 1.0, 1);
    shell.setLabel(&label);
    // Each button steps the value by its amount: ±0.3, i.e. 3 slider units.
    shell.addButton(&up, 0.3);
    shell.addButton(&down, -0.3);
    QSignalSpy spyD(&shell, QOverload<uint, double>::of(&ButtonSliderShell::valueChanged));
    // valueChanged is overloaded: one form carries the double and the other the formatted text.
    QSignalSpy spyS(&shell, QOverload<uint, QString>::of(&ButtonSliderShell::valueChanged));

    QTest::mouseClick(&up, Qt::LeftButton);
    QCOMPARE(slider.value(), 3);
    QCOMPARE(label.text(), QStringLiteral("0.3"));
    QCOMPARE(spyD.count(), 1);
    QCOMPARE(spyD.at(0).at(0).toUInt(), 7u);
    QCOMPARE(spyD.at(0).at(1).toDouble(), 0.3);
    QCOMPARE(spyS.at(0).at(1).toString(), QStringLiteral("0.3"));

    // Clamped at the top; no change, no signal.
    for (int i = 0; i < 5; ++i)
        QTest::mouseClick(&up, Qt::LeftButton);
    // Five more clicks would reach 3 + 15 = 18 units, but the value stops at the top, 10.
    QCOMPARE(slider.value(), 10);
    const int atTop = spyD.count();
    QTest::mouseClick(&up, Qt::LeftButton);
    // A click at the top changes nothing, so nothing is reported.
    QCOMPARE(spyD.count(), atTop);

    QTest::mouseClick(&down, Qt::LeftButton);
    // Stepping down from the top: 10 − 3 = 7.
    QCOMPARE(slider.value(), 7);

    spyD.clear();
    spyS.clear();
    // Emitting sliderReleased directly reports the current value 0.7 through both overloads.
    emit slider.sliderReleased();
    QCOMPARE(spyD.count(), 1);
    QCOMPARE(spyS.at(0).at(1).toString(), QStringLiteral("0.7"));

    shell.setEnabled(false);
    // Disabling the shell also disables the added buttons.
    QVERIFY(!up.isEnabled() && !down.isEnabled());
}

void TestShells::sliderSpinBox()
{
    QSlider slider;
    QDoubleSpinBox spin;
    ButtonSliderShell shell;
    shell.attach(&slider, 1, -10.0, 10.0, 2);
    shell.setSingleStep(0.25);
    shell.value(1.5);
    // The spin box takes the shell's range, decimals, single step and current value, as the checks
    // below show.
    shell.setSpinBox(&spin);
    QCOMPARE(spin.minimum(), -10.0);
    QCOMPARE(spin.maximum(), 10.0);
    QCOMPARE(spin.decimals(), 2);
    QCOMPARE(spin.singleStep(), 0.25);
    QCOMPARE(spin.value(), 1.5);
    QSignalSpy spy(&shell, QOverload<uint, double>::of(&ButtonSliderShell::valueChanged));

    spin.setValue(2.75);
    // A spin box change moves the slider (2.75 × 100 = 275) and is reported once.
    QCOMPARE(slider.value(), 275);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(1).toDouble(), 2.75);

    slider.setValue(-300);
    // A slider move updates the spin box (−300 / 100 = −3.0) but is not reported.
    QCOMPARE(spin.value(), -3.0);
    QCOMPARE(spy.count(), 1);

    // A replaced spin box is let go.
    QDoubleSpinBox other;
    shell.setSpinBox(&other);
    spin.setValue(5.0);
    // After replacement, the old spin box no longer moves the slider.
    QCOMPARE(slider.value(), -300);
    other.setValue(4.0);
    // The new spin box is connected: 4.0 × 100 = 400.
    QCOMPARE(slider.value(), 400);
}

// QTEST_MAIN supplies main, which creates the application object and runs every test slot. The moc
// include is needed because TestShells is declared with Q_OBJECT inside this .cpp.
QTEST_MAIN(TestShells)
#include "test_shells.moc"
