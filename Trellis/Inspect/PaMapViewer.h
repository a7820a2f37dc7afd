#ifndef TRELLIS_PAMAPVIEWER_H
#define TRELLIS_PAMAPVIEWER_H

#include <memory>

#include <QList>
#include <QMap>
#include <QSharedPointer>
#include <QString>

#include "PaMap.h"
#include "PaMapTableShell.h"
#include "PaMapTreeShell.h"
#include "XWidget.h"

class QComboBox;

namespace Ui {
class PaMapViewer;
}

// Support window on a store: the subtree at a chosen path as a table or a tree, edited in place,
// saved to and loaded from JSON files. Button bits: 1 Root, 2 Save All/Save, 4 Load All/Load,
// 8 Reload All/Reload.
class PaMapViewer : public XWidget
{
    Q_OBJECT

public:
    enum Buttons : unsigned char {
        RootButton = 1,
        SaveButtons = 2,
        LoadButtons = 4,
        ReloadButtons = 8,
    };

    PaMapViewer(const char* name, PaMapRef ref, unsigned char buttons, QWidget* parent = nullptr);
    ~PaMapViewer() override;

    void addShortCut(const QString& text, const QString& path);
    // The path chosen with the path boxes: empty, or ending in "/".
    QString currentPath() const;
    // Rebuilds the path boxes for path and shows it.
    void navigate(const QString& path);
    QList<QComboBox*> pathBoxList() const;

    void connectSignals() override;

protected:
    void showEvent(QShowEvent* event) override;

private slots:
    void pushButton_add_onClicked();
    void pushButton_del_onClicked();
    void tabWidget_onCurrentChanged(int index);
    void pushButton_root_onClicked();
    void pushButton_saveAll_onClicked();
    void pushButton_saveCurr_onClicked();
    void pushButton_loadAll_onClicked();
    void pushButton_loadCurr_onClicked();
    void pushButton_reloadAll_onClicked();
    void pushButton_reloadCurr_onClicked();

private:
    bool addPathBox();
    void removeLastBox();
    // A box's choice changed: the boxes after it go, the view follows.
    void pathBoxChanged(QComboBox* box);
    void refresh(const QString& path);
    PaMapRef currentNode() const;
    void loadInto(PaMapRef node, const QString& caption, bool replace);
    void saveTo(PaMapRef node, const QString& caption);
    void showFailure(const QString& text, const QString& reason);

    std::unique_ptr<Ui::PaMapViewer> ui;
    PaMapRef browseRef;
    PaMapTableShell tableShell;
    PaMapTreeShell treeShell;
    QList<QSharedPointer<QComboBox>> pathBoxes;
    QMap<QWidget*, QString> shortCuts;
};

#endif
