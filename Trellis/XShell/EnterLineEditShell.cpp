/*
 * Turns an attached QLineEdit into a field that rests read-only, opens for editing on a left
 * double-click, and closes on Return, Escape or loss of focus. editChanged(index, text) is emitted
 * only when a confirmed text differs from the text saved when editing began. All behaviour runs
 * through the event filter installed by attach, with finish closing an edit.
 */
#include "EnterLineEditShell.h"

#include <QKeyEvent>
#include <QMouseEvent>

EnterLineEditShell::EnterLineEditShell() = default;

EnterLineEditShell::~EnterLineEditShell()
{
    // edit is a QPointer, so a line edit that was already deleted reads as null and is not
    // touched.
    if (edit)
        edit->removeEventFilter(this);
}

void EnterLineEditShell::attach(QLineEdit* field, uint channel)
{
    // attach works once; a later call or a null field is ignored.
    if (edit || !field)
        return;
    edit = field;
    index = channel;
    busy = false;
    locked = false;
    edit->installEventFilter(this);
    edit->setReadOnly(true);
    edit->setFrame(false);
    edit->setAttribute(Qt::WA_InputMethodEnabled, true);
}

void EnterLineEditShell::setText(QString value)
{
    if (!edit)
        return;
    // While busy is set, eventFilter passes every event straight through, so writes from code are
    // not treated as editing.
    busy = true;
    edit->setText(value);
    busy = false;
}

QString EnterLineEditShell::text() const
{
    return edit ? edit->text() : QString();
}

void EnterLineEditShell::finish(bool confirm)
{
    edit->setReadOnly(true);
    edit->deselect();
    edit->setAttribute(Qt::WA_InputMethodEnabled, false);
    if (confirm) {
        if (edit->text() != savedText)
            emit editChanged(index, edit->text());
    } else {
        setText(savedText);
    }
}

bool EnterLineEditShell::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != edit || busy)
        return QObject::eventFilter(watched, event);

    switch (event->type()) {
    case QEvent::MouseButtonDblClick:
        if (static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton)
            return false;
        // A locked field still consumes the double-click but does not open.
        if (!locked) {
            // A second double-click while editing must not move the point to compare against.
            if (edit->isReadOnly())
                savedText = edit->text();
            edit->setReadOnly(false);
            edit->selectAll();
            edit->setAttribute(Qt::WA_InputMethodEnabled, true);
        }
        return true;
    case QEvent::KeyPress: {
        auto* ke = static_cast<QKeyEvent*>(event);
        // A resting field has nothing to confirm or restore (its text may have been set since).
        if (edit->isReadOnly())
            return false;
        // Only the main Return key confirms; keypad Enter is left to the field.
        if (ke->key() == Qt::Key_Return && !(ke->modifiers() & Qt::KeypadModifier)) {
            finish(true);
            return true;
        }
        if (ke->key() == Qt::Key_Escape) {
            finish(false);
            return true;
        }
        return false;
    }
    case QEvent::FocusOut:
        // A resting field's focus-out is consumed; while editing, leaving the field confirms like
        // Return.
        if (edit->isReadOnly())
            return true;
        finish(true);
        return true;
    default:
        return false;
    }
}
