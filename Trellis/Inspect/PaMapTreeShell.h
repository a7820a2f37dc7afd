#ifndef TRELLIS_PAMAPTREESHELL_H
#define TRELLIS_PAMAPTREESHELL_H

#include <QObject>
#include <QString>

#include "PaMap.h"

class QTreeWidget;
class QTreeWidgetItem;

// Fills a tree (one item per path element, the value in column 1) from a store subtree; an item
// that holds a value can be edited after a double-click, and the edit is written to the store.
class PaMapTreeShell : public QObject
{
    Q_OBJECT

public:
    PaMapTreeShell(PaMapRef ref, QObject* parent = nullptr);
    ~PaMapTreeShell() override;

    void attach(QTreeWidget* tree);
    void show(const QString& path);
    void fill(const QString& path);
    QTreeWidget* view() const { return tree; }

    // The store key an item stands for.
    static QString itemKey(const QTreeWidgetItem* item);

private slots:
    void treeWidget_onItemChanged(QTreeWidgetItem* pItem, int column);
    void treeWidget_onItemDoubleClicked(QTreeWidgetItem* pItem, int column);

private:
    QTreeWidget* tree = nullptr;
    PaMapRef ref;
    unsigned char filling = 0;
};

#endif
