// The outcome of writing settings to several boxes: each box confirmed or failed with its
// reason, and a way to try the failed ones again.
#ifndef KORVEL_BOXRESULTDIALOG_H
#define KORVEL_BOXRESULTDIALOG_H

#include "BoxApplyEngine.h"

#include <QDialog>

class QLabel;
class QPushButton;
class QTableWidget;

class BoxResultDialog : public QDialog
{
    Q_OBJECT
public:
    explicit BoxResultDialog(QWidget* parent = nullptr);

    // Shows the results of a run; `title` says what the run did.
    void showResults(const QString& title, const QVector<BoxApplyEngine::Result>& results);

signals:
    void retryRequested();

private:
    QLabel* summary;
    QTableWidget* table;
    QPushButton* retry;
};

#endif
