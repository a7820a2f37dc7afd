// The store viewer on a private store: path boxes, table and tree edits, file buttons. The file
// dialogs are answered through PiFileDialog's hook.
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include "JSon.h"
#include "PaMap.h"
#include "PaMapViewer.h"
#include "PiFileDialog.h"

namespace {

// Records one request that reached the file-dialog hook, so a test can check the mode, caption,
// start folder and filter the viewer passed.
struct DialogCall {
    PiFileDialog::Mode mode;
    QString caption;
    QString dir;
    QString filter;
};

// Returns "<missing>" when the file cannot be opened, so a comparison against expected content
// fails visibly instead of matching an empty string; the bytes are decoded with the local 8-bit
// encoding.
QString readAll(const QString& file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("<missing>");
    return QString::fromLocal8Bit(f.readAll());
}

// Truncate replaces any earlier content; a failed open makes QVERIFY record the failure and return
// from this helper only, not from the calling test.
void writeFile(const QString& file, const QByteArray& text)
{
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

// A row without an item in the column yields an empty string, so the list length always equals
// rowCount and each index matches its row.
QStringList column(QTableWidget* table, int col)
{
    QStringList out;
    for (int r = 0; r < table->rowCount(); ++r)
        out << (table->item(r, col) ? table->item(r, col)->text() : QString());
    return out;
}

// Walks every item depth-first, expanded or not, comparing the full store path the viewer keeps in
// column 0 under role 256, which is Qt::UserRole; returns the first match or nullptr.
QTreeWidgetItem* treeItem(QTreeWidget* tree, const QString& path)
{
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        if ((*it)->data(0, 256).toString() == path)
            return *it;
    }
    return nullptr;
}

// An item view acts on a double-click only after a press on the same item.
void doubleClick(QAbstractItemView* view, const QPoint& at)
{
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
}

// Cancels the real file dialogs that open while it lives, noting each one's caption and parent.
struct DialogCanceller {
    QStringList captions;
    QList<QWidget*> parents;
    // The timer keeps firing while a modal dialog runs its own event loop, which is what lets it
    // cancel a dialog that is blocking the click that opened it.
    QTimer poll;
    DialogCanceller()
    {
        QObject::connect(&poll, &QTimer::timeout, [this] {
            // Only the active modal widget is examined; a widget that is not a file dialog, or a
            // dialog not yet visible, is left for a later 10 ms tick.
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible())
                return;
            captions << dialog->windowTitle();
            parents << dialog->parentWidget();
            // Rejecting ends the dialog as cancelled, which returns control to the click in the
            // test.
            dialog->reject();
        });
        poll.start(10);
    }
};

// Counts the file dialogs still present among top-level widgets; a cancelled dialog that lingers
// would be counted here.
int fileDialogsLeft()
{
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        n += qobject_cast<QFileDialog*>(w) ? 1 : 0;
    return n;
}

// The delegate's editor is created as a child of the viewport, so the first visible line edit
// there is the open editor; nullptr means no edit is in progress.
QLineEdit* openEditor(QAbstractItemView* view)
{
    for (QLineEdit* e : view->viewport()->findChildren<QLineEdit*>()) {
        if (e->isVisible())
            return e;
    }
    return nullptr;
}

} // namespace

// QtTest runs init before and cleanup after each private slot, so every test starts from the same
// six-entry store and a fresh viewer.
class TestViewer : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void wholeStoreAtStart();
    void buttonBits_data();
    void buttonBits();
    void pathBoxesAddChooseRemove();
    void addWithoutNodesDoesNothing();
    void emptyNameElement();
    void shortCutNavigates();
    void tableEditWritesAndRemoves();
    void tableEditThroughEditor();
    void tableOwnValueRow();
    void treeShowsNodes();
    void treeEditWritesAndRemoves();
    void treeDoubleClickWithoutValueOpensNoEditor();
    void saveAllAndSaveWriteFileForm();
    void saveCancelledWritesNothing();
    void cancelledDialogsLeaveNothing();
    void loadMergesReloadReplaces();
    void loadCurrentPath();
    void reloadCancelledKeepsStore();
    void reloadUnreadableFileKeepsStore();
    void refusedFilesAreReported();

private:
    // Looks children up by object name and returns nullptr when none matches; pathLabel
    // dereferences its result directly, so it requires the label to exist.
    QPushButton* button(const char* name) { return viewer->findChild<QPushButton*>(name); }
    QTableWidget* table() { return viewer->findChild<QTableWidget*>("tableWidget"); }
    QTreeWidget* tree() { return viewer->findChild<QTreeWidget*>("treeWidget"); }
    QString pathLabel() { return viewer->findChild<QLabel*>("label_path")->text(); }
    // The hook answers each dialog request with file without showing anything and logs the request
    // in calls; an empty file reads as a cancelled dialog, as saveCancelledWritesNothing relies
    // on, and the hook stays in force until replaced or cleared in cleanup.
    void answer(const QString& file)
    {
        PiFileDialog::setHook([this, file](PiFileDialog::Mode mode, const QString& caption,
                                           const QString& start, const QString& filter) {
            calls << DialogCall{mode, caption, start, filter};
            return file;
        });
    }

    PaMap* store = nullptr;
    PaMapViewer* viewer = nullptr;
    // Emptied in init and grown by one entry per hooked dialog request, so sizes and last() refer
    // to the current test only.
    QList<DialogCall> calls;
    // Replaced in every init, which deletes the previous folder with its files, so each test
    // writes into an empty folder.
    QScopedPointer<QTemporaryDir> tmp;
    QString filePath(const QString& name) { return tmp->filePath(name); }
};

// The viewer has no parent and is deleted explicitly in cleanup; the temporary folder check comes
// last, so a failure there still leaves store and viewer set up for cleanup.
void TestViewer::init()
{
    store = new PaMap(QStringLiteral("test"));
    PaMapRef root(store);
    root.set(QStringLiteral("Device/#Num"), QStringLiteral("2"));
    root.set(QStringLiteral("Device/0/Name"), QStringLiteral("amp-1"));
    root.set(QStringLiteral("Device/0/Type"), QStringLiteral("Dante AMP"));
    root.set(QStringLiteral("Device/1/Name"), QStringLiteral("box-1"));
    // Set after its children, so "Device" is a node that carries both its own value and subkeys,
    // which the own-value tests depend on.
    root.set(QStringLiteral("Device"), QStringLiteral("devices"));
    root.set(QStringLiteral("Title"), QStringLiteral("Korvel"));
    // The mask 15 sets all four button bits that buttonBits checks: 1 for root, 2 for the save
    // pair, 4 for the load pair and 8 for the reload pair.
    viewer = new PaMapViewer("PaMapViewer", root, 15, nullptr);
    calls.clear();
    tmp.reset(new QTemporaryDir);
    QVERIFY(tmp->isValid());
}

// The hook is cleared first so the next test sees real dialogs unless it calls answer again; the
// viewer is deleted before the store it was built on.
void TestViewer::cleanup()
{
    PiFileDialog::setHook(nullptr);
    delete viewer;
    viewer = nullptr;
    delete store;
    store = nullptr;
}

// The table lists every key in plain string order, so "Device" precedes its own subkeys and "#Num"
// (with '#' below '0') precedes "0/Name"; only the value column is editable.
void TestViewer::wholeStoreAtStart()
{
    QCOMPARE(viewer->windowTitle(), QStringLiteral("PaMapViewer"));
    QCOMPARE(pathLabel(), QString());
    QCOMPARE(viewer->currentPath(), QString());
    QCOMPARE(viewer->findChild<QTabWidget*>("tabWidget")->currentIndex(), 0);
    QCOMPARE(table()->columnCount(), 2);
    QCOMPARE(table()->horizontalHeaderItem(0)->text(), QStringLiteral("Key"));
    QCOMPARE(table()->horizontalHeaderItem(1)->text(), QStringLiteral("Value"));
    QCOMPARE(column(table(), 0),
             QStringList({"Device", "Device/#Num", "Device/0/Name", "Device/0/Type", "Device/1/Name", "Title"}));
    QCOMPARE(column(table(), 1), QStringList({"devices", "2", "amp-1", "Dante AMP", "box-1", "Korvel"}));
    QVERIFY(!(table()->item(0, 0)->flags() & Qt::ItemIsEditable));
    QVERIFY(table()->item(0, 1)->flags() & Qt::ItemIsEditable);

    // Entries written meanwhile appear on the next showing.
    PaMapRef(store).set(QStringLiteral("Later"), QStringLiteral("x"));
    // Showing refreshes the table, which is why the key written straight into the store after
    // construction becomes visible.
    viewer->show();
    QVERIFY(QTest::qWaitForWindowExposed(viewer));
    QVERIFY(column(table(), 0).contains(QStringLiteral("Later")));
}

// Each row supplies a button mask; the expected visibility of every button pair is derived from
// its bits in buttonBits.
void TestViewer::buttonBits_data()
{
    QTest::addColumn<int>("bits");
    QTest::newRow("main window's 3") << 3;
    QTest::newRow("none") << 0;
    QTest::newRow("load and reload") << 12;
    QTest::newRow("all") << 15;
}

// isHidden is checked rather than isVisible because this viewer is never shown, so isVisible would
// be false for every button; Add and Del stay shown under every mask.
void TestViewer::buttonBits()
{
    QFETCH(int, bits);
    // A second viewer on the same store, destroyed when the function returns, so the viewer from
    // init is left as it was.
    PaMapViewer v("PaMapViewer", PaMapRef(store), static_cast<unsigned char>(bits), nullptr);
    auto shown = [&v](const char* name) { return !v.findChild<QPushButton*>(name)->isHidden(); };
    QCOMPARE(shown("pushButton_root"), bool(bits & 1));
    QCOMPARE(shown("pushButton_saveAll"), bool(bits & 2));
    QCOMPARE(shown("pushButton_saveCurr"), bool(bits & 2));
    QCOMPARE(shown("pushButton_loadAll"), bool(bits & 4));
    QCOMPARE(shown("pushButton_loadCurr"), bool(bits & 4));
    QCOMPARE(shown("pushButton_reloadAll"), bool(bits & 8));
    QCOMPARE(shown("pushButton_reloadCurr"), bool(bits & 8));
    QVERIFY(shown("pushButton_add"));
    QVERIFY(shown("pushButton_del"));
}

void TestViewer::pathBoxesAddChooseRemove()
{
    viewer->show();
    QVERIFY(QTest::qWaitForWindowExposed(viewer));
    // The first box offers an empty entry plus each root name that has children: "Device"
    // qualifies, while "Title" is a leaf and is left out, giving a count of 2.
    QTest::mouseClick(button("pushButton_add"), Qt::LeftButton);
    QCOMPARE(viewer->pathBoxList().size(), 1);
    QComboBox* first = viewer->pathBoxList().at(0);
    QCOMPARE(first->count(), 2);
    QCOMPARE(first->itemText(0), QString());
    QCOMPARE(first->itemText(1), QStringLiteral("Device"));
    QCOMPARE(first->currentText(), QString());
    QCOMPARE(viewer->currentPath(), QString());
    // A screen reader tells the levels apart.
    QCOMPARE(first->accessibleName(), QStringLiteral("Path level 1"));

    // A second Add while the last box is empty does nothing.
    QTest::mouseClick(button("pushButton_add"), Qt::LeftButton);
    QCOMPARE(viewer->pathBoxList().size(), 1);

    // Picking "Device" sets the path "Device/" and filters the table to that subtree, whose first
    // row is the node's own value keyed "Device/".
    first->setCurrentIndex(1);
    QCOMPARE(viewer->currentPath(), QStringLiteral("Device/"));
    QCOMPARE(pathLabel(), QStringLiteral("Device/"));
    QCOMPARE(column(table(), 0),
             QStringList({"Device/", "Device/#Num", "Device/0/Name", "Device/0/Type", "Device/1/Name"}));
    // No further box until Add is pressed.
    QCOMPARE(viewer->pathBoxList().size(), 1);

    QTest::mouseClick(button("pushButton_add"), Qt::LeftButton);
    QComboBox* second = viewer->pathBoxList().at(1);
    // Three entries: the empty one, "0" and "1"; "#Num" is a leaf under Device and so is not
    // offered.
    QCOMPARE(second->count(), 3);
    second->setCurrentText(QStringLiteral("1"));
    QCOMPARE(pathLabel(), QStringLiteral("Device/1/"));
    QCOMPARE(column(table(), 0), QStringList({"Device/1/Name"}));

    // Choosing the first box again drops the boxes after it.
    first->setCurrentIndex(0);
    QCOMPARE(viewer->pathBoxList().size(), 1);
    QCOMPARE(pathLabel(), QString());
    // Back at the root, all six keys of init are listed again.
    QCOMPARE(table()->rowCount(), 6);

    first->setCurrentIndex(1);
    QTest::mouseClick(button("pushButton_add"), Qt::LeftButton);
    viewer->pathBoxList().at(1)->setCurrentText(QStringLiteral("0"));
    QCOMPARE(pathLabel(), QStringLiteral("Device/0/"));
    // Del drops the last box and shortens the path by one level; with no boxes left, a further Del
    // changes nothing.
    QTest::mouseClick(button("pushButton_del"), Qt::LeftButton);
    QCOMPARE(viewer->pathBoxList().size(), 1);
    QCOMPARE(pathLabel(), QStringLiteral("Device/"));
    QTest::mouseClick(button("pushButton_del"), Qt::LeftButton);
    QCOMPARE(viewer->pathBoxList().size(), 0);
    QCOMPARE(pathLabel(), QString());
    QTest::mouseClick(button("pushButton_del"), Qt::LeftButton);
    QCOMPARE(viewer->pathBoxList().size(), 0);

    // The released boxes go with the event loop.
    QPointer<QComboBox> gone(second);
    // QTRY_VERIFY keeps processing events until the guarded pointer clears or the retry timeout
    // runs out.
    QTRY_VERIFY(gone.isNull());
}

void TestViewer::addWithoutNodesDoesNothing()
{
    // navigate builds one box per level, two for "Device/1/"; that node holds only the leaf
    // "Name", so Add finds nothing to offer.
    viewer->navigate(QStringLiteral("Device/1/"));
    QCOMPARE(viewer->pathBoxList().size(), 2);
    QCOMPARE(viewer->currentPath(), QStringLiteral("Device/1/"));
    QTest::mouseClick(button("pushButton_add"), Qt::LeftButton);
    QCOMPARE(viewer->pathBoxList().size(), 2);

    // A path that no longer exists shows an empty view.
    viewer->navigate(QStringLiteral("Gone/"));
    // An unknown path still gets its box and label, with an empty table.
    QCOMPARE(viewer->pathBoxList().size(), 1);
    QCOMPARE(table()->rowCount(), 0);
    QCOMPARE(pathLabel(), QStringLiteral("Gone/"));
}

void TestViewer::emptyNameElement()
{
    PaMapRef root(store);
    // The double slash creates a path element whose name is empty, between "Odd" and "x".
    root.set(QStringLiteral("Odd//x"), QStringLiteral("1"));
    viewer->navigate(QStringLiteral("Odd"));
    QTest::mouseClick(button("pushButton_add"), Qt::LeftButton);
    QComboBox* second = viewer->pathBoxList().at(1);
    // The empty name is listed as two quote marks, while the resulting path uses the real empty
    // name, giving "Odd//".
    QCOMPARE(second->itemText(1), QStringLiteral("\"\""));
    second->setCurrentIndex(1);
    QCOMPARE(viewer->currentPath(), QStringLiteral("Odd//"));
    QCOMPARE(column(table(), 0), QStringList({"Odd//x"}));
}

void TestViewer::shortCutNavigates()
{
    // The shortcut button is found by its text because nothing else identifies it among the
    // viewer's buttons.
    viewer->addShortCut(QStringLiteral("Box"), QStringLiteral("Device/1"));
    QPushButton* shortcut = nullptr;
    for (QPushButton* b : viewer->findChildren<QPushButton*>()) {
        if (b->text() == QLatin1String("Box"))
            shortcut = b;
    }
    QVERIFY(shortcut);
    QTest::mouseClick(shortcut, Qt::LeftButton);
    QCOMPARE(viewer->pathBoxList().size(), 2);
    QCOMPARE(viewer->currentPath(), QStringLiteral("Device/1/"));
    // The label shows the target exactly as given, without the trailing slash that currentPath
    // adds.
    QCOMPARE(pathLabel(), QStringLiteral("Device/1"));
    QCOMPARE(column(table(), 0), QStringList({"Device/1/Name"}));

    // The root button removes every path box and shows the whole store again.
    QTest::mouseClick(button("pushButton_root"), Qt::LeftButton);
    QCOMPARE(viewer->pathBoxList().size(), 0);
    QCOMPARE(pathLabel(), QString());
    QCOMPARE(table()->rowCount(), 6);
}

void TestViewer::tableEditWritesAndRemoves()
{
    PaMapRef root(store);
    const int row = column(table(), 0).indexOf(QStringLiteral("Device/0/Name"));
    // Setting a value cell's text writes straight through to the store, with no editor involved.
    table()->item(row, 1)->setText(QStringLiteral("amp-main"));
    QCOMPARE(root[QStringLiteral("Device/0/Name")].value(), QStringLiteral("amp-main"));

    // Empty text removes the key rather than storing an empty value.
    table()->item(row, 1)->setText(QString());
    QVERIFY(!root.contains(QStringLiteral("Device/0/Name")));
    // The row stays until the next refresh.
    QCOMPARE(table()->item(row, 0)->text(), QStringLiteral("Device/0/Name"));
    // Navigating to the empty path rebuilds the root view, which drops the stale row.
    viewer->navigate(QString());
    QVERIFY(!column(table(), 0).contains(QStringLiteral("Device/0/Name")));
}

void TestViewer::tableEditThroughEditor()
{
    viewer->show();
    QVERIFY(QTest::qWaitForWindowExposed(viewer));
    const int row = column(table(), 0).indexOf(QStringLiteral("Title"));
    QTableWidgetItem* cell = table()->item(row, 1);
    // visualItemRect is in viewport coordinates, which is where doubleClick sends its events.
    const QPoint at = table()->visualItemRect(cell).center();
    doubleClick(table(), at);
    QLineEdit* editor = openEditor(table());
    QVERIFY(editor);
    // Selecting all first makes the typed text replace "Korvel" instead of being appended to it.
    editor->selectAll();
    QTest::keyClicks(editor, QStringLiteral("Korvel 2"));
    QTest::keyClick(editor, Qt::Key_Return);
    // The view commits the editor's data through its event loop.
    QTRY_COMPARE(PaMapRef(store)[QStringLiteral("Title")].value(), QStringLiteral("Korvel 2"));
}

void TestViewer::tableOwnValueRow()
{
    // Under a path, row 0 holds the node's own value, keyed with the trailing slash.
    viewer->navigate(QStringLiteral("Device/"));
    QCOMPARE(table()->item(0, 0)->text(), QStringLiteral("Device/"));
    table()->item(0, 1)->setText(QStringLiteral("all devices"));
    // Written to the node's own value, not to a key ending in "/".
    QCOMPARE(PaMapRef(store)[QStringLiteral("Device")].value(), QStringLiteral("all devices"));
    QVERIFY(!PaMapRef(store).contains(QStringLiteral("Device/")));
}

void TestViewer::treeShowsNodes()
{
    // Tab index 1 is the tree view; only the root entries "Device" and "Title" are top-level
    // items.
    viewer->findChild<QTabWidget*>("tabWidget")->setCurrentIndex(1);
    QCOMPARE(tree()->columnCount(), 2);
    QCOMPARE(tree()->headerItem()->text(0), QStringLiteral("Key"));
    QCOMPARE(tree()->headerItem()->text(1), QStringLiteral("Value"));
    QCOMPARE(tree()->topLevelItemCount(), 2);
    QTreeWidgetItem* device = tree()->topLevelItem(0);
    QCOMPARE(device->text(0), QStringLiteral("Device"));
    QCOMPARE(device->text(1), QStringLiteral("devices"));
    // Three children: "#Num", "0" and "1"; nodes start expanded, and each leaf sits under its own
    // path element, as "Name" sits under "0".
    QCOMPARE(device->childCount(), 3);
    QVERIFY(device->isExpanded());
    QTreeWidgetItem* name = treeItem(tree(), QStringLiteral("Device/0/Name"));
    QVERIFY(name);
    QCOMPARE(name->text(1), QStringLiteral("amp-1"));
    QCOMPARE(name->parent()->text(0), QStringLiteral("0"));

    // Below a path, the node's own value is an unnamed child.
    viewer->navigate(QStringLiteral("Device/"));
    QCOMPARE(tree()->topLevelItemCount(), 1);
    // The own-value item is found by the stored path "Device/" even though its name column is
    // empty.
    QTreeWidgetItem* own = treeItem(tree(), QStringLiteral("Device/"));
    QVERIFY(own);
    QCOMPARE(own->text(0), QString());
    QCOMPARE(own->text(1), QStringLiteral("devices"));
    // Editing this item's value writes the node's value at "Device", not at a key ending in "/".
    own->setText(1, QStringLiteral("renamed"));
    QCOMPARE(PaMapRef(store)[QStringLiteral("Device")].value(), QStringLiteral("renamed"));
}

void TestViewer::treeEditWritesAndRemoves()
{
    viewer->show();
    QVERIFY(QTest::qWaitForWindowExposed(viewer));
    viewer->findChild<QTabWidget*>("tabWidget")->setCurrentIndex(1);
    QTreeWidgetItem* name = treeItem(tree(), QStringLiteral("Device/1/Name"));
    QVERIFY(name);
    const QPoint at = tree()->visualItemRect(name).center();
    doubleClick(tree(), at);
    // Items that carry a value are editable, and the delegate's editor opens with the current
    // value.
    QVERIFY(name->flags() & Qt::ItemIsEditable);
    QLineEdit* editor = openEditor(tree());
    QVERIFY(editor);
    QCOMPARE(editor->text(), QStringLiteral("box-1"));
    editor->selectAll();
    QTest::keyClicks(editor, QStringLiteral("box-stage"));
    QTest::keyClick(editor, Qt::Key_Return);
    QTRY_COMPARE(PaMapRef(store)[QStringLiteral("Device/1/Name")].value(), QStringLiteral("box-stage"));

    // As in the table, an empty value removes the key from the store.
    name->setText(1, QString());
    QVERIFY(!PaMapRef(store).contains(QStringLiteral("Device/1/Name")));
    // Column 0 changes write nothing.
    const int before = PaMapRef(store).count();
    name->setText(0, QStringLiteral("Other"));
    QCOMPARE(PaMapRef(store).count(), before);
}

// Inner nodes without a value are not editable; the signal counter proves the double-click reached
// the tree, so the missing editor is not just a lost gesture.
void TestViewer::treeDoubleClickWithoutValueOpensNoEditor()
{
    viewer->show();
    QVERIFY(QTest::qWaitForWindowExposed(viewer));
    viewer->findChild<QTabWidget*>("tabWidget")->setCurrentIndex(1);
    QTreeWidgetItem* node = treeItem(tree(), QStringLiteral("Device/0"));
    QVERIFY(node);
    QVERIFY(node->text(1).isEmpty());
    const QPoint at = tree()->visualItemRect(node).center();
    int doubleClicks = 0;
    connect(tree(), &QTreeWidget::itemDoubleClicked, this, [&doubleClicks] { ++doubleClicks; });
    doubleClick(tree(), at);
    QCOMPARE(doubleClicks, 1);
    QVERIFY(!(node->flags() & Qt::ItemIsEditable));
    QVERIFY(!openEditor(tree()));
    // The same gesture on a value does open one.
    QTreeWidgetItem* title = treeItem(tree(), QStringLiteral("Title"));
    doubleClick(tree(), tree()->visualItemRect(title).center());
    QVERIFY(openEditor(tree()));
}

void TestViewer::saveAllAndSaveWriteFileForm()
{
    PaMapRef root(store);
    // Clearing init's entries leaves only the three keys, so the expected text is complete.
    root.removeAll();
    root.set(QStringLiteral("a"), QStringLiteral("1"));
    root.set(QStringLiteral("b"), QStringLiteral("v"));
    root.set(QStringLiteral("b/c"), QStringLiteral("2"));

    const QString all = filePath(QStringLiteral("all.json"));
    answer(all);
    QTest::mouseClick(button("pushButton_saveAll"), Qt::LeftButton);
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls[0].mode, PiFileDialog::Save);
    QCOMPARE(calls[0].caption, QStringLiteral("Save JSON File form root"));
    QCOMPARE(calls[0].dir, QStringLiteral("."));
    QCOMPARE(calls[0].filter, QStringLiteral("JSON File(*.json)"));
    // The file form uses CRLF endings, four-space indents, key : "value" lines with trailing
    // commas, and a child node as an unnamed brace block right after its own value, as b's child c
    // shows.
    QCOMPARE(readAll(all), QStringLiteral("{\r\n"
                                          "    a : \"1\",\r\n"
                                          "    b : \"v\",\r\n"
                                          "    {\r\n"
                                          "        c : \"2\",\r\n"
                                          "    },\r\n"
                                          "}\r\n"));

    // Save writes the node at the current path, with its own value under the empty name.
    viewer->navigate(QStringLiteral("b/"));
    const QString curr = filePath(QStringLiteral("b.json"));
    answer(curr);
    QTest::mouseClick(button("pushButton_saveCurr"), Qt::LeftButton);
    QCOMPARE(calls.last().caption, QStringLiteral("Save JSON File form current path"));
    // At "b/" the node's value "v" is written under the empty name, followed by its child c.
    QCOMPARE(readAll(curr), QStringLiteral("{\r\n"
                                           "     : \"v\",\r\n"
                                           "    c : \"2\",\r\n"
                                           "}\r\n"));

    // An empty subtree leaves the chosen file empty.
    writeFile(curr, "old content");
    root.removeAll();
    QTest::mouseClick(button("pushButton_saveAll"), Qt::LeftButton);
    QCOMPARE(readAll(curr), QString());
}

void TestViewer::saveCancelledWritesNothing()
{
    // An empty answer counts as cancel: both buttons still ask, which logs two calls, yet no file
    // appears in the folder.
    answer(QString());
    QTest::mouseClick(button("pushButton_saveAll"), Qt::LeftButton);
    QTest::mouseClick(button("pushButton_saveCurr"), Qt::LeftButton);
    QCOMPARE(calls.size(), 2);
    QVERIFY(QDir(tmp->path()).entryList(QDir::Files).isEmpty());
}

void TestViewer::cancelledDialogsLeaveNothing()
{
    // The real dialogs, started in an empty folder: cancelling each leaves no file, no dialog
    // and the store as it was.
    PaMapRef root(store);
    // The store is captured as JSON text so any change made by a cancelled load or reload would
    // show.
    const QString before = JSon::toString(root);
    const QString home = QDir::currentPath();
    // Switching into the empty temporary folder makes dialogs started at "." open there, and any
    // stray write would land where the check below looks.
    QVERIFY(QDir::setCurrent(tmp->path()));
    viewer->show();
    viewer->navigate(QStringLiteral("Device/"));
    {
        // Scoped so the canceller's timer stops before the checks that follow the block.
        DialogCanceller canceller;
        // Each click blocks inside its dialog until the canceller rejects it, so captions are
        // gathered in click order; load and reload open with the same captions.
        for (const char* name : {"pushButton_saveAll", "pushButton_saveCurr", "pushButton_loadAll",
                                 "pushButton_loadCurr", "pushButton_reloadAll", "pushButton_reloadCurr"})
            QTest::mouseClick(button(name), Qt::LeftButton);
        QCOMPARE(canceller.captions,
                 QStringList({"Save JSON File form root", "Save JSON File form current path",
                              "Load JSON File to root", "Open JSON File to current path",
                              "Load JSON File to root", "Open JSON File to current path"}));
        // Each dialog belonged to the viewer, so it opened over it in its look.
        for (QWidget* parent : canceller.parents)
            QCOMPARE(parent, static_cast<QWidget*>(viewer));
    }
    // The working folder is restored before the checks, so a failed check does not leave later
    // tests running in the temporary folder.
    QVERIFY(QDir::setCurrent(home));
    QCOMPARE(fileDialogsLeft(), 0);
    // Hidden files are included, so no leftover file of any kind passes unnoticed.
    QVERIFY(QDir(tmp->path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
    QCOMPARE(JSon::toString(root), before);
    // A cancelled dialog leaves the current path where it was.
    QCOMPARE(viewer->currentPath(), QStringLiteral("Device/"));
}

void TestViewer::loadMergesReloadReplaces()
{
    PaMapRef root(store);
    const QString file = filePath(QStringLiteral("in.json"));
    writeFile(file, "{\r\n    Title : \"Loaded\",\r\n    Extra : \"e\",\r\n}\r\n");

    viewer->navigate(QStringLiteral("Device/1/"));
    answer(file);
    // Load merges: Title is overwritten, Extra is added and the Device keys stay; the viewer then
    // returns to the root.
    QTest::mouseClick(button("pushButton_loadAll"), Qt::LeftButton);
    QCOMPARE(calls.last().mode, PiFileDialog::Open);
    QCOMPARE(calls.last().caption, QStringLiteral("Load JSON File to root"));
    QCOMPARE(calls.last().filter, QStringLiteral("JSON File(*.json)"));
    QCOMPARE(root[QStringLiteral("Title")].value(), QStringLiteral("Loaded"));
    QCOMPARE(root[QStringLiteral("Extra")].value(), QStringLiteral("e"));
    QCOMPARE(root[QStringLiteral("Device/0/Name")].value(), QStringLiteral("amp-1"));
    // Back at the root, showing the merged store.
    QCOMPARE(viewer->pathBoxList().size(), 0);
    // Init's six keys, with Title replaced in place and Extra added, make seven rows.
    QCOMPARE(table()->rowCount(), 7);

    // The hook answers the same file, so Reload All swaps the whole store for its two keys.
    QTest::mouseClick(button("pushButton_reloadAll"), Qt::LeftButton);
    QCOMPARE(calls.last().caption, QStringLiteral("Load JSON File to root"));
    QCOMPARE(root.count(), 2);
    QVERIFY(!root.contains(QStringLiteral("Device/0/Name")));
    QCOMPARE(column(table(), 0), QStringList({"Extra", "Title"}));
}

void TestViewer::loadCurrentPath()
{
    PaMapRef root(store);
    const QString file = filePath(QStringLiteral("dev.json"));
    writeFile(file, "{\r\n    Name : \"renamed\",\r\n    Gain : \"12\",\r\n}\r\n");
    viewer->navigate(QStringLiteral("Device/0/"));
    answer(file);
    // Load at "Device/0/" merges into that subtree: Name is overwritten, Gain is added, Type
    // stays, and the view goes back to the root.
    QTest::mouseClick(button("pushButton_loadCurr"), Qt::LeftButton);
    QCOMPARE(calls.last().caption, QStringLiteral("Open JSON File to current path"));
    QCOMPARE(root[QStringLiteral("Device/0/Name")].value(), QStringLiteral("renamed"));
    QCOMPARE(root[QStringLiteral("Device/0/Gain")].value(), QStringLiteral("12"));
    QCOMPARE(root[QStringLiteral("Device/0/Type")].value(), QStringLiteral("Dante AMP"));
    QCOMPARE(viewer->currentPath(), QString());

    // The reload needs the path set again, since the load moved the view to the root.
    viewer->navigate(QStringLiteral("Device/0/"));
    // Reload replaces only the subtree: Type is gone while Device/1 is untouched.
    QTest::mouseClick(button("pushButton_reloadCurr"), Qt::LeftButton);
    QVERIFY(!root.contains(QStringLiteral("Device/0/Type")));
    QCOMPARE(root[QStringLiteral("Device/0/Gain")].value(), QStringLiteral("12"));
    QCOMPARE(root[QStringLiteral("Device/1/Name")].value(), QStringLiteral("box-1"));
}

void TestViewer::reloadCancelledKeepsStore()
{
    PaMapRef root(store);
    const int before = root.count();
    // An empty answer cancels each of the three file buttons, yet each one still logs a call.
    answer(QString());
    QTest::mouseClick(button("pushButton_reloadAll"), Qt::LeftButton);
    viewer->navigate(QStringLiteral("Device/"));
    QTest::mouseClick(button("pushButton_reloadCurr"), Qt::LeftButton);
    QTest::mouseClick(button("pushButton_loadAll"), Qt::LeftButton);
    QCOMPARE(calls.size(), 3);
    QCOMPARE(root.count(), before);
}

void TestViewer::reloadUnreadableFileKeepsStore()
{
    PaMapRef root(store);
    const int before = root.count();
    // A file that does not exist cannot be read, so neither Reload All nor Load All changes the
    // store.
    answer(filePath(QStringLiteral("missing.json")));
    QTest::mouseClick(button("pushButton_reloadAll"), Qt::LeftButton);
    QTest::mouseClick(button("pushButton_loadAll"), Qt::LeftButton);
    QCOMPARE(root.count(), before);

    // An empty file is a readable, empty store: Reload empties the subtree.
    const QString empty = filePath(QStringLiteral("empty.json"));
    writeFile(empty, "");
    answer(empty);
    viewer->navigate(QStringLiteral("Device/"));
    // Reload at "Device/" empties that node, its own value included, so the six keys drop to one,
    // "Title".
    QTest::mouseClick(button("pushButton_reloadCurr"), Qt::LeftButton);
    QCOMPARE(root.count(), 1);
    QCOMPARE(root[QStringLiteral("Title")].value(), QStringLiteral("Korvel"));
}

// A file nested too deeply is refused: the store keeps everything, even on Reload, and the
// viewer says why; so does a save that cannot be made.
void TestViewer::refusedFilesAreReported()
{
    PaMapRef root(store);
    // The full key and value map is taken, so a partial change by the refused reload would be
    // caught.
    const QMap<QString, QString> before = root.toMap();
    const QString deep = filePath(QStringLiteral("deep.json"));
    // The document nests 12001 "a:{" levels with matching closing braces, too deep for the loader,
    // as the message check below shows.
    writeFile(deep, QByteArray("a:{").repeated(12001) + QByteArray("}").repeated(12001));
    answer(deep);
    QTest::mouseClick(button("pushButton_reloadAll"), Qt::LeftButton);
    QCOMPARE(root.toMap(), before);
    QMessageBox* box = nullptr;
    // The message box may appear only once events are processed, so the lookup retries; its
    // informative text must give the reason.
    QTRY_VERIFY((box = viewer->findChild<QMessageBox*>()) != nullptr);
    QVERIFY2(box->informativeText().contains(QStringLiteral("nested deeper")),
             qPrintable(box->informativeText()));
    box->close();
    // Waits until no message box is left under the viewer, so the next check sees only the box
    // from the failed save.
    QTRY_VERIFY(viewer->findChild<QMessageBox*>() == nullptr);

    // "plain" is an ordinary file, so "plain/file.json" cannot be created and the save has to
    // fail.
    writeFile(filePath(QStringLiteral("plain")), "x");
    answer(filePath(QStringLiteral("plain/file.json")));
    QTest::mouseClick(button("pushButton_saveAll"), Qt::LeftButton);
    QTRY_VERIFY(viewer->findChild<QMessageBox*>() != nullptr);
}

// QTEST_MAIN provides main with a QApplication; the moc include is needed because the Q_OBJECT
// class is declared in this source file.
QTEST_MAIN(TestViewer)
#include "test_viewer.moc"
