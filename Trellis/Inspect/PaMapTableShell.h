#ifndef TRELLIS_PAMAPTABLESHELL_H
#define TRELLIS_PAMAPTABLESHELL_H

#include <QObject>
#include <QString>

#include "PaMap.h"

class QTableWidget;
class QTableWidgetItem;

// Fills a two-column table (full key, value) from a store subtree and writes edits of the
// value cells back to the store; an emptied cell removes its entry.
class PaMapTableShell : public QObject
{
    Q_OBJECT

public:
    PaMapTableShell(PaMapRef ref, QObject* parent = nullptr);
    ~PaMapTableShell() override;

    void attach(QTableWidget* table);
    // Clears the table, then fills it with the node at path (empty or ending in "/").
    void show(const QString& path);
    void fill(const QString& path);
    QTableWidget* view() const { return table; }

private slots:
    void tableWidget_onItemChanged(QTableWidgetItem* pItem);
    void tableWidget_onItemDoubleClicked(QTableWidgetItem* pItem);

private:
    QTableWidget* table = nullptr;
    PaMapRef ref;
    unsigned char filling = 0;
};

#endif
