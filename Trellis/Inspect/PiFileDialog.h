#ifndef TRELLIS_PIFILEDIALOG_H
#define TRELLIS_PIFILEDIALOG_H

#include <functional>

#include <QString>

class QWidget;

// The file dialogs of the support windows, replaceable so that tests can answer them.
namespace PiFileDialog {

enum Mode { Open, Save };

// Returns the chosen file name, or an empty string for a cancelled dialog.
using Hook = std::function<QString(Mode mode, const QString& caption, const QString& dir,
                                   const QString& filter)>;

// An empty hook restores the real dialogs.
void setHook(Hook hook);

// The dialog belongs to parent (the asking window): it opens over it, in its look.
QString getSaveFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter);
QString getOpenFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter);

} // namespace PiFileDialog

#endif
