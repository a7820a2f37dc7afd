/*
 * Builds a QTreeWidget from a store subtree, one item per path element with the value in column 1,
 * and writes edits of that column back to the store. attach sets up the widget and connects its
 * signals. show clears the tree and calls fill, which reuses items already in the tree and adds
 * missing ones, so repeated fills merge. Each item keeps its full path under kPathRole, and fill
 * looks up existing items by it; itemKey instead rebuilds the key from the item texts up to the
 * root. Items start read-only and become editable only on a double-click.
 */
#include "PaMapTreeShell.h"

#include <QHash>
#include <QHeaderView>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

namespace {
// Qt::UserRole (256), a custom data role, so the stored path does not clash with the displayed
// text.
const int kPathRole = 256;
}

PaMapTreeShell::PaMapTreeShell(PaMapRef reference, QObject* parent)
    : QObject(parent),
      ref(reference)
{
}

PaMapTreeShell::~PaMapTreeShell() = default;

void PaMapTreeShell::attach(QTreeWidget* view)
{
    if (!view)
        return;
    tree = view;
    tree->setColumnCount(2);
    tree->setHeaderLabels({tr("Key"), tr("Value")});
    tree->setAlternatingRowColors(true);
    tree->header()->setDefaultSectionSize(300);
    connect(tree, &QTreeWidget::itemChanged, this, &PaMapTreeShell::treeWidget_onItemChanged);
    connect(tree, &QTreeWidget::itemDoubleClicked, this, &PaMapTreeShell::treeWidget_onItemDoubleClicked);
}

void PaMapTreeShell::show(const QString& path)
{
    if (!tree)
        return;
    tree->clear();
    fill(path);
}

void PaMapTreeShell::fill(const QString& path)
{
    if (!tree)
        return;
    QMap<QString, QString> map;
    ref.getMap(path, map);
    filling = 1;
    QString prefix;
    if (!path.isEmpty())
        prefix = path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');

    // Items already made, by the path up to and including their element.
    QHash<QString, QTreeWidgetItem*> made;
    // Indexes every existing item by its stored path, so a second fill extends the tree instead of
    // duplicating branches.
    for (QTreeWidgetItemIterator i(tree); *i; ++i)
        made.insert((*i)->data(0, kPathRole).toString(), *i);
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        // Path "a" and key "b/c" give the elements "a", "b", "c"; walked becomes "a", "a/b",
        // "a/b/c", and each missing step is created under the one before it.
        const QStringList elements = (prefix + it.key()).split(QLatin1Char('/'));
        QTreeWidgetItem* parent = nullptr;
        QString walked;
        for (int i = 0; i < elements.size(); ++i) {
            walked = i == 0 ? elements[i] : walked + QLatin1Char('/') + elements[i];
            QTreeWidgetItem* item = made.value(walked);
            if (!item) {
                item = new QTreeWidgetItem;
                item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
                item->setText(0, elements[i]);
                item->setData(0, kPathRole, walked);
                if (parent)
                    parent->addChild(item);
                else
                    tree->addTopLevelItem(item);
                made.insert(walked, item);
            }
            parent = item;
        }
        // The value goes on the item of the last element; for a key ending in "/" that is an
        // unnamed child.
        parent->setText(1, it.value());
    }
    tree->expandAll();
    filling = 0;
}

QString PaMapTreeShell::itemKey(const QTreeWidgetItem* item)
{
    QStringList elements;
    // Walks from the item up to its top-level ancestor, so the key is the texts joined with "/":
    // items "a" then "b" give "a/b".
    for (const QTreeWidgetItem* i = item; i; i = i->parent())
        elements.prepend(i->text(0));
    QString key = elements.join(QLatin1Char('/'));
    // A node's own value is shown as its unnamed child: write it to the node itself.
    if (key.endsWith(QLatin1Char('/')))
        key.chop(1);
    return key;
}

void PaMapTreeShell::treeWidget_onItemChanged(QTreeWidgetItem* pItem, int column)
{
    // Only column 1 carries values, and changes made by fill itself are skipped.
    if (filling || !pItem || column != 1)
        return;
    ref.set(itemKey(pItem), pItem->text(1));
}

void PaMapTreeShell::treeWidget_onItemDoubleClicked(QTreeWidgetItem* pItem, int column)
{
    Q_UNUSED(column)
    if (pItem && !pItem->text(1).isEmpty()) {
        pItem->setFlags(pItem->flags() | Qt::ItemIsEditable);
        tree->editItem(pItem, 1);
    }
    filling = 0;
}
