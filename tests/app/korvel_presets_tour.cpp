// korvel-presets-tour: starts Korvel exactly as the program does (main window in its frame, the
// "ex" style sheet of the working directory) on a network of several boxes, and saves pictures
// of the box settings at work: the box window naming its box, several boxes selected with the
// list's context menu open, and the result of a preset written to them with one box silent.
//
//   korvel_presets_tour OUTDIR
//
// Needs the simulator's control socket ($KORVEL_SIM_CONTROL, as scripts/netns-run --sim
// provides) to make one box silent. Exit code 0 when all three pictures were saved.
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <functional>

#include "AppHarness.h"
#include "BoxPreset.h"
#include "BoxResultDialog.h"
#include "KorvelEx.h"
#include "PaMap.h"
#include "XFrame.h"

struct KorvelResources
{
    KorvelResources() { Q_INIT_RESOURCE(Korvel); }
};

namespace {

using apptest::waitUntil;

bool save(const QPixmap& picture, const QString& path)
{
    if (picture.isNull() || !picture.save(path)) {
        std::fprintf(stderr, "korvel-presets-tour: cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(QDir(path).absolutePath()));
    std::fflush(stdout);
    return true;
}

// What the screen shows in a rectangle: pop-up menus included, which a widget's grab() leaves out.
QPixmap screenArea(const QRect& area)
{
    QApplication::processEvents();
    return QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(),
                                                        area.height());
}

bool simCtl(const QStringList& args)
{
    return apptest::simCtl(args).startsWith(QLatin1String("OK"));
}

int rowOf(QTableWidget* table, const QString& name)
{
    for (int r = 0; r < table->rowCount(); ++r)
        if (table->item(r, 0) && table->item(r, 0)->text() == name)
            return r;
    return -1;
}

QPoint cellCentre(QTableWidget* table, int row)
{
    return table->visualRect(table->model()->index(row, 0)).center();
}

} // namespace

int main(int argc, char* argv[])
{
    KorvelResources resources;
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: korvel_presets_tour OUTDIR\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);

    KorvelEx* korvel = new KorvelEx("KorvelEx", nullptr, globalPaMapRef);
    XFrame frame(korvel, 0x70, nullptr);
    frame.setTitle(korvel->windowTitle());
    loadStyleSheet(&frame, "ex");
    frame.move(40, 40);
    frame.show();
    if (!QTest::qWaitForWindowExposed(&frame))
        std::fprintf(stderr, "korvel-presets-tour: the main window was not shown\n");

    auto* table = korvel->findChild<QTableWidget*>("tableWidget_devList");
    const QStringList boxes = {"Box-A", "Box-B", "Box-C", "Box-D"};
    const bool listed = waitUntil([&] {
        for (const QString& b : boxes) {
            const int r = rowOf(table, b);
            if (r < 0 || !table->item(r, 2) || table->item(r, 2)->text().isEmpty())
                return false;
        }
        return true;
    }, 60000);
    if (!listed) {
        std::fprintf(stderr, "korvel-presets-tour: the boxes were not listed\n");
        return 1;
    }
    // Channel names that read like a stage.
    const char* names[] = {"Vocal", "Guitar", "Keys", "Talkback"};
    for (int c = 0; c < 4; ++c)
        simCtl({"channel", "Box-A", QString::number(c), QString::number(c % 4),
                c % 2 ? "0" : "1", c == 3 ? "1" : "0", names[c]});
    bool ok = true;

    // 1. The box window names its box and address.
    QTimer::singleShot(0, [&] {
        QDialog* box = nullptr;
        waitUntil([&] { return (box = korvel->findChild<QDialog*>("DanteBox")) && box->isVisible(); }, 10000);
        if (!box) {
            std::fprintf(stderr, "korvel-presets-tour: the box window did not open\n");
            ok = false;
            return;
        }
        auto* name4 = box->findChild<QLineEdit*>("lineEdit_analogIn4");
        waitUntil([&] { return name4 && name4->text() == "Talkback"; }, 10000);
        QTest::qWait(1000); // the switches finish their slide
        ok = save(box->grab(), out + "/presets-box-window.png") && ok;
        box->close();
    });
    {
        const QPoint at = cellCentre(table, rowOf(table, "Box-A"));
        QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    }

    // 2. Several boxes selected, the context menu open on them.
    table->clearSelection();
    for (const char* b : {"Box-A", "Box-C", "Box-D"})
        QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::ControlModifier,
                          cellCentre(table, rowOf(table, b)));
    QTimer::singleShot(0, [&] {
        QWidget* menu = nullptr;
        waitUntil([&] { return (menu = QApplication::activePopupWidget()) && menu->isVisible(); }, 5000);
        if (!menu) {
            std::fprintf(stderr, "korvel-presets-tour: no context menu\n");
            ok = false;
            return;
        }
        QTest::qWait(300);
        const QRect area = frame.frameGeometry().united(menu->geometry()).adjusted(-4, -4, 4, 4);
        ok = save(screenArea(area), out + "/presets-selection-menu.png") && ok;
        menu->close();
    });
    const QPoint menuAt = cellCentre(table, rowOf(table, "Box-D")) + QPoint(40, 0);
    emit table->customContextMenuRequested(menuAt);

    // 3. A preset written to the three, one of which does not answer.
    QTemporaryDir dir;
    BoxPreset preset;
    preset.modelId = QStringLiteral("_0000000000000002");
    for (int c = 0; c < 4; ++c) {
        preset.channels[size_t(c)].name = QString::fromLatin1(names[c]);
        preset.channels[size_t(c)].gainDb = 6 * c;
        preset.channels[size_t(c)].phantom = c % 2 == 0;
        preset.channels[size_t(c)].mute = c == 3;
    }
    QString error;
    const QString file = dir.filePath("stage.korvel-preset.json");
    if (!BoxPresetFile::write(file, preset, &error) || !simCtl({"drop", "Box-D", "-1"})) {
        std::fprintf(stderr, "korvel-presets-tour: cannot prepare the preset run: %s\n",
                     qPrintable(error));
        return 1;
    }
    korvel->boxEngine()->setTimeout(3000);
    if (!korvel->applyPresetFile(file, &error)) {
        std::fprintf(stderr, "korvel-presets-tour: %s\n", qPrintable(error));
        return 1;
    }
    BoxResultDialog* result = nullptr;
    if (!waitUntil([&] {
            return (result = korvel->findChild<BoxResultDialog*>()) && result->isVisible()
                   && !korvel->boxEngine()->isRunning();
        }, 30000)) {
        std::fprintf(stderr, "korvel-presets-tour: no result\n");
        return 1;
    }
    result->move(frame.geometry().center() - result->rect().center());
    (void)QTest::qWaitForWindowExposed(result);
    QTest::qWait(300);
    ok = save(result->grab(), out + "/presets-result.png") && ok;
    simCtl({"drop", "Box-D", "0"});
    result->close();
    frame.close();
    return ok ? 0 : 1;
}
