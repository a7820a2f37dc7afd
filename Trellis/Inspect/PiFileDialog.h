#ifndef TRELLIS_PIFILEDIALOG_H
#define TRELLIS_PIFILEDIALOG_H

#include <functional>

#include <QString>

// The file dialogs of the support windows, replaceable so that tests can answer them.
namespace PiFileDialog {

enum Mode { Open, Save };

// Returns the chosen file name, or an empty string for a cancelled dialog.
using Hook = std::function<QString(Mode mode, const QString& caption, const QString& dir,
                                   const QString& filter)>;

// An empty hook restores the real dialogs.
void setHook(Hook hook);

QString getSaveFileName(const QString& caption, const QString& dir, const QString& filter);
QString getOpenFileName(const QString& caption, const QString& dir, const QString& filter);

} // namespace PiFileDialog

#endif
