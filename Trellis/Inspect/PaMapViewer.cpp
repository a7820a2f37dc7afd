/*
 * Window that browses a store: a row of combo boxes picks a path one element at a time, and the
 * subtree there is shown by the table or the tree shell, whichever tab is current. currentPath
 * joins the boxes' choices, and each change of box, tab or visibility calls refresh with it;
 * refresh refills only the shell of the current tab. navigate rebuilds the boxes from a path
 * string. The buttons save the root or the current node to JSON, or load a file into it, merging
 * for Load and replacing for Reload. The boxes are held by shared pointers whose deleter is
 * deleteLater.
 */
#include "PaMapViewer.h"
#include "ui_PaMapViewer.h"

#include <QComboBox>
#include <QMessageBox>
#include <QPushButton>

#include "JSon.h"
#include "PiFileDialog.h"

namespace {
// How a path box shows an element whose name is empty.
const QString kEmptyName = QStringLiteral("\"\"");
const QString kJsonFilter = QStringLiteral("JSON File(*.json)");
} // namespace

PaMapViewer::PaMapViewer(const char* name, PaMapRef ref, unsigned char buttons, QWidget* parent)
    : XWidget(name, parent, globalPaMapRef),
      ui(new Ui::PaMapViewer),
      browseRef(ref),
      tableShell(ref, this),
      treeShell(ref, this)
{
    ui->setupUi(this);
    if (name)
        setWindowTitle(QString::fromUtf8(name));
    connectSignals();

    // Each button pair is visible only when its bit of buttons is set, so buttons 3 shows Root,
    // Save All and Save.
    ui->pushButton_root->setVisible(buttons & RootButton);
    ui->pushButton_saveAll->setVisible(buttons & SaveButtons);
    ui->pushButton_saveCurr->setVisible(buttons & SaveButtons);
    ui->pushButton_loadAll->setVisible(buttons & LoadButtons);
    ui->pushButton_loadCurr->setVisible(buttons & LoadButtons);
    ui->pushButton_reloadAll->setVisible(buttons & ReloadButtons);
    ui->pushButton_reloadCurr->setVisible(buttons & ReloadButtons);

    tableShell.attach(ui->tableWidget);
    treeShell.attach(ui->treeWidget);
    // What a screen reader says for the views, which have no label of their own.
    ui->tableWidget->setAccessibleName(tr("Store entries at the current path"));
    ui->treeWidget->setAccessibleName(tr("Store tree at the current path"));

    // The first view is the root, in whichever tab is current.
    refresh(QString());
    connect(ui->tabWidget, &QTabWidget::currentChanged, this, &PaMapViewer::tabWidget_onCurrentChanged);
}

PaMapViewer::~PaMapViewer()
{
    // The boxes outlive the window until the event loop deletes them: they must not call back.
    for (const auto& box : pathBoxes)
        disconnect(box.data(), nullptr, this, nullptr);
}

void PaMapViewer::connectSignals()
{
    connect(ui->pushButton_add, &QPushButton::clicked, this, &PaMapViewer::pushButton_add_onClicked);
    connect(ui->pushButton_del, &QPushButton::clicked, this, &PaMapViewer::pushButton_del_onClicked);
    connect(ui->pushButton_root, &QPushButton::clicked, this, &PaMapViewer::pushButton_root_onClicked);
    connect(ui->pushButton_saveAll, &QPushButton::clicked, this, &PaMapViewer::pushButton_saveAll_onClicked);
    connect(ui->pushButton_saveCurr, &QPushButton::clicked, this, &PaMapViewer::pushButton_saveCurr_onClicked);
    connect(ui->pushButton_loadAll, &QPushButton::clicked, this, &PaMapViewer::pushButton_loadAll_onClicked);
    connect(ui->pushButton_loadCurr, &QPushButton::clicked, this, &PaMapViewer::pushButton_loadCurr_onClicked);
    connect(ui->pushButton_reloadAll, &QPushButton::clicked, this, &PaMapViewer::pushButton_reloadAll_onClicked);
    connect(ui->pushButton_reloadCurr, &QPushButton::clicked, this,
            &PaMapViewer::pushButton_reloadCurr_onClicked);
}

void PaMapViewer::showEvent(QShowEvent* event)
{
    // Refills on each show, so entries that changed while the window was hidden appear.
    refresh(currentPath());
    XWidget::showEvent(event);
}

QString PaMapViewer::currentPath() const
{
    QString path;
    // Stops at the first box with no choice; kEmptyName adds only the "/". Boxes "a", kEmptyName,
    // "b", "" give "a//b/".
    for (const auto& box : pathBoxes) {
        const QString text = box->currentText();
        if (text.isEmpty())
            break;
        if (text != kEmptyName)
            path += text;
        path += QLatin1Char('/');
    }
    return path;
}

QList<QComboBox*> PaMapViewer::pathBoxList() const
{
    QList<QComboBox*> out;
    for (const auto& box : pathBoxes)
        out << box.data();
    return out;
}

void PaMapViewer::refresh(const QString& path)
{
    // Only the shell of the current tab is refilled; for an index other than 0 or 1 neither is,
    // but the label still changes.
    if (ui->tabWidget->currentIndex() == 0)
        tableShell.show(path);
    else if (ui->tabWidget->currentIndex() == 1)
        treeShell.show(path);
    ui->label_path->setText(path);
}

bool PaMapViewer::addPathBox()
{
    // No new box while the last one has no choice, because currentPath would stop before it.
    if (!pathBoxes.isEmpty() && pathBoxes.last()->currentText().isEmpty())
        return false;
    QStringList names = browseRef.nodeKeys(currentPath());
    // A node with no child keys gets no box; navigate relies on this false to stop.
    if (names.isEmpty())
        return false;
    for (QString& n : names) {
        if (n.isEmpty())
            n = kEmptyName;
    }
    // The leading empty item is the box's initial, unchosen state.
    names.prepend(QString());

    // With deleteLater as the deleter, the box is deleted from the event loop once the last
    // pointer goes, not while a signal from it may still be running.
    QSharedPointer<QComboBox> box(new QComboBox, &QObject::deleteLater);
    box->addItems(names);
    box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    box->setAccessibleName(tr("Path level %1").arg(pathBoxes.size() + 1));
    pathBoxes << box;
    // Inserted before the layout's last item, so that item stays at the end.
    ui->horizontalLayout_key->insertWidget(ui->horizontalLayout_key->count() - 1, box.data());
    QComboBox* changed = box.data();
    // The lambda captures a raw pointer and holds no shared pointer, so it does not keep the box
    // alive.
    connect(changed, &QComboBox::currentTextChanged, this, [this, changed] { pathBoxChanged(changed); });
    return true;
}

void PaMapViewer::removeLastBox()
{
    if (pathBoxes.isEmpty())
        return;
    QSharedPointer<QComboBox> box = pathBoxes.takeLast();
    // Disconnected first, so a box on its way out cannot call pathBoxChanged.
    disconnect(box.data(), nullptr, this, nullptr);
    ui->horizontalLayout_key->removeWidget(box.data());
    // removeWidget leaves the widget visible, so it is hidden until deleteLater removes it.
    box->hide();
}

void PaMapViewer::pushButton_add_onClicked()
{
    addPathBox();
}

void PaMapViewer::pushButton_del_onClicked()
{
    if (pathBoxes.isEmpty())
        return;
    removeLastBox();
    refresh(currentPath());
}

void PaMapViewer::pathBoxChanged(QComboBox* box)
{
    // Boxes after the changed one belong to the old choice and go; the changed box itself stays.
    while (!pathBoxes.isEmpty() && pathBoxes.last().data() != box)
        removeLastBox();
    refresh(currentPath());
}

void PaMapViewer::navigate(const QString& path)
{
    while (!pathBoxes.isEmpty())
        removeLastBox();
    if (!path.isEmpty()) {
        const QStringList elements = path.split(QLatin1Char('/'));
        // Stops when the path runs out or a level has no keys, so a path that leaves the store is
        // followed only as far as it exists. "a/b/" gives boxes "a", "b" and, if a/b has children,
        // an unchosen third.
        for (int i = 0; i < elements.size() && addPathBox(); ++i) {
            QString element = elements[i];
            // An empty name inside the path; an empty last element only ends it.
            if (element.isEmpty() && i + 1 < elements.size())
                element = kEmptyName;
            // Signals are blocked, or pathBoxChanged would refresh and remove boxes at every step.
            const QSignalBlocker quiet(pathBoxes.last().data());
            pathBoxes.last()->setCurrentText(element);
        }
    }
    // The view shows path as given, even when the boxes stopped short of it.
    refresh(path);
}

void PaMapViewer::tabWidget_onCurrentChanged(int index)
{
    Q_UNUSED(index)
    refresh(currentPath());
}

void PaMapViewer::pushButton_root_onClicked()
{
    navigate(QString());
}

void PaMapViewer::addShortCut(const QString& text, const QString& path)
{
    auto* button = new QPushButton(text, ui->scrollAreaWidgetContents_shortCut);
    // Above the column's final spacer.
    ui->verticalLayout_shortCut->insertWidget(ui->verticalLayout_shortCut->count() - 1, button);
    shortCuts.insert(button, path);
    // path is captured by value, so each button keeps its own copy.
    connect(button, &QPushButton::clicked, this, [this, path] { navigate(path); });
}

PaMapRef PaMapViewer::currentNode() const
{
    QString path = currentPath();
    if (path.isEmpty())
        return browseRef;
    // Drops the final "/" before indexing, so "a/b/" gives browseRef["a/b"].
    path.chop(1);
    return browseRef[path];
}

void PaMapViewer::showFailure(const QString& text, const QString& reason)
{
    // Not modal: the viewer stays usable and nothing waits for the answer.
    auto* box = new QMessageBox(QMessageBox::Warning, windowTitle(), text, QMessageBox::Ok, this);
    box->setInformativeText(reason);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void PaMapViewer::saveTo(PaMapRef node, const QString& caption)
{
    // An empty name means the dialog was cancelled, and nothing is saved.
    const QString file = PiFileDialog::getSaveFileName(this, caption, QStringLiteral("."), kJsonFilter);
    if (file.isEmpty())
        return;
    QString error;
    if (!JSon::saveFile(file, node, &error))
        showFailure(tr("%1 was not saved.").arg(file), error);
}

void PaMapViewer::pushButton_saveAll_onClicked()
{
    saveTo(browseRef, tr("Save JSON File form root"));
}

void PaMapViewer::pushButton_saveCurr_onClicked()
{
    saveTo(currentNode(), tr("Save JSON File form current path"));
}

void PaMapViewer::loadInto(PaMapRef node, const QString& caption, bool replace)
{
    const QString file = PiFileDialog::getOpenFileName(this, caption, QStringLiteral("."), kJsonFilter);
    if (file.isEmpty())
        return;
    // Read before anything is removed: a file that cannot be read or is refused changes nothing.
    JSon json;
    const bool read = json.readFile(file);
    // A failed read with no error text is not reported: the node is then only emptied when
    // replacing, and not filled.
    if (!read && !json.errorString().isEmpty()) {
        showFailure(tr("%1 was not loaded.").arg(file), json.errorString());
        return;
    }
    // Reload empties the node before the file is applied; Load merges into what is there.
    if (replace)
        node.removeAll();
    if (read)
        json.toPaMapRef(node, QString());
    // Returns to the root, since the loaded data may no longer contain the chosen path.
    navigate(QString());
}

void PaMapViewer::pushButton_loadAll_onClicked()
{
    loadInto(browseRef, tr("Load JSON File to root"), false);
}

void PaMapViewer::pushButton_loadCurr_onClicked()
{
    loadInto(currentNode(), tr("Open JSON File to current path"), false);
}

void PaMapViewer::pushButton_reloadAll_onClicked()
{
    loadInto(browseRef, tr("Load JSON File to root"), true);
}

void PaMapViewer::pushButton_reloadCurr_onClicked()
{
    loadInto(currentNode(), tr("Open JSON File to current path"), true);
}
