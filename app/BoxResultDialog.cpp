/*
 * Shows the outcome of one run that writes settings to several boxes: a summary line, a read-only
 * two-column table of box and result text, and a button that asks for the failed boxes to be tried
 * again. The dialog only emits retryRequested; its owner does the retrying and may call
 * showResults again. Each call to showResults refills the same table in place, so one dialog can
 * serve successive runs, and it shows the dialog without a modal loop.
 */
#include "BoxResultDialog.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

BoxResultDialog::BoxResultDialog(QWidget* parent)
    : QDialog(parent)
    , summary(new QLabel(this))
    , table(new QTableWidget(0, 2, this))
    , retry(new QPushButton(tr("Retry failed"), this))
{
    setObjectName(QStringLiteral("BoxResultDialog"));
    setWindowTitle(tr("Box settings"));
    resize(720, 340);
    summary->setObjectName(QStringLiteral("label_summary"));
    summary->setWordWrap(true);
    table->setObjectName(QStringLiteral("tableWidget_results"));
    table->setHorizontalHeaderLabels({tr("Box"), tr("Result")});
    table->horizontalHeader()->setStretchLastSection(true);
    table->horizontalHeader()->setDefaultSectionSize(160);
    table->verticalHeader()->hide();
    table->verticalHeader()->setMinimumSectionSize(30);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setWordWrap(true);
    table->setAccessibleName(tr("Result per box"));
    table->setAccessibleDescription(tr("Each box with its result: confirmed, or failed and why"));
    retry->setObjectName(QStringLiteral("pushButton_retryFailed"));
    // Neither button becomes the dialog's default, so Return does not set off a retry or close the
    // list.
    retry->setAutoDefault(false);
    retry->setAccessibleDescription(tr("Writes the settings again to the boxes that failed"));
    auto* close = new QPushButton(tr("Close"), this);
    close->setObjectName(QStringLiteral("pushButton_closeResults"));
    close->setAutoDefault(false);
    close->setAccessibleDescription(tr("Closes this list"));

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(retry);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(summary);
    layout->addWidget(table);
    layout->addLayout(buttons);

    // The dialog does not retry anything itself; the owner reacts to the signal.
    connect(retry, &QPushButton::clicked, this, &BoxResultDialog::retryRequested);
    connect(close, &QPushButton::clicked, this, &QDialog::close);
}

void BoxResultDialog::showResults(const QString& title,
                                  const QVector<BoxApplyEngine::Result>& results)
{
    int failed = 0;
    // Setting the row count to the new size drops rows left from a longer earlier run. setItem
    // replaces any item already in a cell.
    table->setRowCount(results.size());
    for (int i = 0; i < results.size(); ++i) {
        const BoxApplyEngine::Result& r = results[i];
        const bool ok = r.state == BoxApplyEngine::State::Confirmed;
        // Any state other than Confirmed counts as failed.
        failed += ok ? 0 : 1;
        auto* name = new QTableWidgetItem(r.deviceName);
        auto* text = new QTableWidgetItem(BoxApplyEngine::resultText(r));
        text->setToolTip(text->text());
        if (!ok)
            text->setForeground(QColor(0xE0, 0x60, 0x40));
        // The name cell's accessible text carries both box and result, so the whole row is read
        // out from its first cell.
        name->setData(Qt::AccessibleTextRole, r.deviceName + QStringLiteral(": ") + text->text());
        table->setItem(i, 0, name);
        table->setItem(i, 1, text);
    }
    // For example, five results with two failed give "title: 3 confirmed, 2 not."
    const int confirmed = results.size() - failed;
    summary->setText(failed == 0
                         ? tr("%1: all %2 confirmed by the boxes.").arg(title).arg(results.size())
                         : tr("%1: %2 confirmed, %3 not.").arg(title).arg(confirmed).arg(failed));
    table->resizeRowsToContents();
    // Retry is enabled only when something failed. An empty list reads "all 0 confirmed" and
    // leaves Retry disabled.
    retry->setEnabled(failed > 0);
    // show rather than exec, so the caller is not blocked; raise brings an already open list to
    // the front.
    show();
    raise();
}
