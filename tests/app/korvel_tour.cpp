// korvel-tour: starts Korvel exactly as the program does (main window in its frame, the "ex"
// style sheet of the working directory), waits until the device list is complete, then
// opens the box window on the first box, the message log (F9 in the box window, with the
// box's traffic) and the store viewer, and saves a picture of each.
//
//   korvel_tour OUTDIR [ROWS] [--main-only]
//
// ROWS is the number of listed devices to wait for (default: whatever is listed once the
// list has been still for a few seconds). --main-only stops after the main window's picture.
// Exit code 0 when all pictures were saved.
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLineEdit>
#include <QTabWidget>
#include <QTableWidget>
#include <QTreeWidget>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <functional>

#include "KorvelEx.h"
#include "PaMap.h"
#include "XFrame.h"

struct KorvelResources
{
    KorvelResources() { Q_INIT_RESOURCE(Korvel); }
};

namespace {

bool waitUntil(const std::function<bool()>& done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QTest::qWait(50);
    }
    return true;
}

bool save(QWidget* w, const QString& path)
{
    QApplication::processEvents();
    if (!w->grab().save(path)) {
        std::fprintf(stderr, "korvel-tour: cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(QDir(path).absolutePath()));
    std::fflush(stdout);
    return true;
}

QString tableState(QTableWidget* t)
{
    QString s = QString::number(t->rowCount());
    for (int r = 0; r < t->rowCount(); ++r)
        for (int c = 0; c < 3; ++c)
            s += "|" + (t->item(r, c) ? t->item(r, c)->text() : QString());
    return s;
}

} // namespace

int main(int argc, char* argv[])
{
    KorvelResources resources;
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: korvel_tour OUTDIR [ROWS]\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    int rows = argc > 2 ? QString(argv[2]).toInt() : -1;
    if (rows <= 0)
        rows = -1;
    const bool mainOnly = app.arguments().contains(QStringLiteral("--main-only"));
    QDir().mkpath(out);

    KorvelEx* korvel = new KorvelEx("KorvelEx", nullptr, globalPaMapRef);
    XFrame frame(korvel, 0x70, nullptr);
    frame.setTitle(korvel->windowTitle());
    if (loadStyleSheet(&frame, "ex")) {
        app.setStyleSheet(frame.styleSheet());
        frame.setStyleSheet(QString());
    }
    frame.show();
    if (!QTest::qWaitForWindowExposed(&frame))
        std::fprintf(stderr, "korvel-tour: the main window was not shown\n");

    auto* table = korvel->findChild<QTableWidget*>("tableWidget_devList");
    // Complete: the expected rows are there and the IP column has stopped changing.
    QString last;
    QElapsedTimer still;
    still.start();
    const bool complete = waitUntil([&] {
        const QString now = tableState(table);
        if (now != last) {
            last = now;
            still.restart();
        }
        bool ipsFilled = true;
        for (int r = 0; r < table->rowCount(); ++r)
            ipsFilled = ipsFilled && table->item(r, 2) && !table->item(r, 2)->text().isEmpty();
        const bool rowsThere = rows < 0 ? table->rowCount() > 0 : table->rowCount() == rows;
        return rowsThere && ((ipsFilled && still.elapsed() > 800) || still.elapsed() > 4000);
    }, 60000);
    if (!complete)
        std::fprintf(stderr, "korvel-tour: the list did not complete (%d rows)\n", table->rowCount());
    table->clearSelection();
    bool ok = save(&frame, out + "/main.png") && complete;
    if (mainOnly) {
        frame.close();
        return ok ? 0 : 1;
    }

    int boxRow = -1;
    for (int r = 0; r < table->rowCount() && boxRow < 0; ++r)
        if (table->item(r, 1) && table->item(r, 1)->text() == "Dante Box")
            boxRow = r;
    if (boxRow < 0) {
        std::fprintf(stderr, "korvel-tour: no box in the list\n");
        ok = false;
    } else {
        // The box window runs modally: look at it from a timer while the double-click runs.
        QTimer::singleShot(0, [&] {
            QDialog* box = nullptr;
            waitUntil([&] { return (box = korvel->findChild<QDialog*>("DanteBox")) && box->isVisible(); }, 10000);
            if (!box) {
                std::fprintf(stderr, "korvel-tour: the box window did not open\n");
                ok = false;
                return;
            }
            auto* name4 = box->findChild<QLineEdit*>("lineEdit_analogIn4");
            // The fourth channel's answer ends the reading chain.
            waitUntil([&] { return name4 && name4->text() != "Line / Mic 4"; }, 5000);
            // Let the switches finish their slide.
            QTest::qWait(1000);
            ok = save(box, out + "/box-window.png") && ok;
            // The log, opened where the traffic happens: it holds the four questions and answers.
            // The key is the box window's shortcut, which needs its window active.
            box->activateWindow();
            (void)QTest::qWaitForWindowActive(box);
            QTest::keyClick(box, Qt::Key_F9);
            QWidget* log = nullptr;
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->inherits("PiInfoPrinter"))
                    log = w;
            if (log && waitUntil([&] { return log->isVisible(); }, 3000)) {
                (void)QTest::qWaitForWindowExposed(log);
                ok = save(log, out + "/log.png") && ok;
                log->hide();
            } else {
                std::fprintf(stderr, "korvel-tour: F9 showed no log\n");
                ok = false;
            }
            box->close();
        });
        const QRect cell = table->visualRect(table->model()->index(boxRow, 0));
        // A double-click as the system delivers it: press, release, then the double-click.
        QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    }

    table->clearSelection();
    QTest::keyClick(korvel, Qt::Key_F10);
    QWidget* viewer = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->inherits("PaMapViewer"))
            viewer = w;
    if (viewer && waitUntil([&] { return viewer->isVisible(); }, 3000)) {
        (void)QTest::qWaitForWindowExposed(viewer);
        // The tree tab, opened on both of the main window's trees and on one box.
        auto* tabs = viewer->findChild<QTabWidget*>("tabWidget");
        auto* tree = viewer->findChild<QTreeWidget*>("treeWidget");
        if (tabs && tree) {
            tabs->setCurrentIndex(1);
            QApplication::processEvents();
            tree->collapseAll();
            const QList<QTreeWidgetItem*> top = tree->findItems("KorvelEx", Qt::MatchExactly, 0);
            if (!top.isEmpty()) {
                tree->expandItem(top.first());
                for (int i = 0; i < top.first()->childCount(); ++i) {
                    QTreeWidgetItem* branch = top.first()->child(i);
                    tree->expandItem(branch);
                    if (branch->text(0) == "Show" && boxRow >= 0) {
                        for (int k = 0; k < branch->childCount(); ++k)
                            if (branch->child(k)->text(0) == QString::number(boxRow))
                                tree->expandItem(branch->child(k));
                    }
                }
            }
            tree->resizeColumnToContents(0);
        }
        ok = save(viewer, out + "/viewer.png") && ok;
    } else {
        std::fprintf(stderr, "korvel-tour: F10 showed no viewer\n");
        ok = false;
    }
    frame.close();
    return ok ? 0 : 1;
}
