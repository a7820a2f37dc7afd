/*
 * Routes the support windows' file dialogs through an optional process-wide hook, and falls back
 * to QFileDialog when no hook is set.
 */
#include "PiFileDialog.h"

#include <QFileDialog>

namespace PiFileDialog {

namespace {
Hook& hook()
{
    // A function-local static, built on first use; an empty std::function tests false, so the real
    // dialog is used.
    static Hook current;
    return current;
}
} // namespace

void setHook(Hook newHook)
{
    hook() = std::move(newHook);
}

QString getSaveFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter)
{
    if (hook())
        return hook()(Save, caption, dir, filter);
    return QFileDialog::getSaveFileName(parent, caption, dir, filter);
}

QString getOpenFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter)
{
    if (hook())
        return hook()(Open, caption, dir, filter);
    return QFileDialog::getOpenFileName(parent, caption, dir, filter);
}

} // namespace PiFileDialog
