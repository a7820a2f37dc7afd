/*
 * Fills a two-column QTableWidget with a store subtree and writes edits of the value cells back to
 * the store. attach must come first: it sets up the columns and connects the item signals, and
 * every other method returns early while no table is attached. show empties the table and calls
 * fill, which appends one row per entry, with the full key read-only in column 0 and the value
 * editable in column 1. The filling flag is raised around fill's own setItem calls so that the
 * itemChanged signals they cause are not written back.
 */
#include "PaMapTableShell.h"

#include <QHeaderView>
#include <QTableWidget>

PaMapTableShell::PaMapTableShell(PaMapRef reference, QObject* parent)
    : QObject(parent),
      ref(reference)
{
}

PaMapTableShell::~PaMapTableShell() = default;

void PaMapTableShell::attach(QTableWidget* view)
{
    if (!view)
        return;
    table = view;
    table->setColumnCount(2);
    table->setHorizontalHeaderLabels({tr("Key"), tr("Value")});
    table->horizontalHeader()->setSectionsClickable(false);
    table->setColumnWidth(0, 300);
    table->horizontalHeader()->setStretchLastSection(true);
    connect(table, &QTableWidget::itemChanged, this, &PaMapTableShell::tableWidget_onItemChanged);
    connect(table, &QTableWidget::itemDoubleClicked, this, &PaMapTableShell::tableWidget_onItemDoubleClicked);
}

void PaMapTableShell::show(const QString& path)
{
    if (!table)
        return;
    table->setRowCount(0);
    fill(path);
}

void PaMapTableShell::fill(const QString& path)
{
    if (!table)
        return;
    // One read of the store: the view is a consistent snapshot.
    QMap<QString, QString> map;
    ref.getMap(path, map);
    // Raised before any item is set: each setItem emits itemChanged, and the slot ignores it while
    // this is set.
    filling = 1;
    QString prefix;
    if (!path.isEmpty())
        prefix = path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');

    // Rows are appended after any already present, so fill alone adds to the table; show clears it
    // first.
    const int first = table->rowCount();
    table->setRowCount(first + map.size());
    int row = first;
    for (auto it = map.cbegin(); it != map.cend(); ++it, ++row) {
        auto* key = new QTableWidgetItem(prefix + it.key());
        key->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        auto* value = new QTableWidgetItem(it.value());
        value->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsEditable);
        table->setItem(row, 0, key);
        table->setItem(row, 1, value);
    }
    filling = 0;
}

void PaMapTableShell::tableWidget_onItemChanged(QTableWidgetItem* pItem)
{
    // Only column 1 is editable, and changes made by fill itself are skipped by the flag.
    if (filling || !pItem || pItem->column() != 1)
        return;
    const QTableWidgetItem* keyItem = table->item(pItem->row(), 0);
    if (!keyItem)
        return;
    QString key = keyItem->text();
    // The row of a node's own value is labelled with the node's path and a "/".
    if (key.endsWith(QLatin1Char('/')))
        key.chop(1);
    // The key column holds the full store key, so it is written back as shown, apart from the
    // trailing "/".
    ref.set(key, pItem->text());
}

void PaMapTableShell::tableWidget_onItemDoubleClicked(QTableWidgetItem* pItem)
{
    Q_UNUSED(pItem)
    filling = 0;
}
