// One look everywhere: the shipped style sheet, applied as Korvel applies it, reaches the
// windows that have no parent (store viewer, message log), message boxes and file dialogs,
// parses without a warning, and shows where the keyboard focus is.
#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include "DanteBox.h"
#include "KorvelEx.h"
#include "QDanteConMon.h"
#include "PaMap.h"
#include "PaMapViewer.h"
#include "PiInfoPrinter.h"

static void initResources()
{
    Q_INIT_RESOURCE(Korvel);
}

namespace
{

QStringList warnings;

void catchWarnings(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type != QtDebugMsg && text.contains(QLatin1String("stylesheet"), Qt::CaseInsensitive))
        warnings << text;
}

// The colour most common along the window's right margin, where only its background shows
// (the log's pane keeps a light paper of its own).
QColor background(QWidget* w)
{
    const QImage img = w->grab().toImage();
    QHash<QRgb, int> count;
    for (int y = 0; y < img.height(); ++y)
        for (int x = img.width() - 4; x < img.width(); ++x)
            ++count[img.pixel(x, y) & 0xffffff];
    QRgb best = 0;
    for (auto it = count.cbegin(); it != count.cend(); ++it)
        if (it.value() > count.value(best))
            best = it.key();
    return QColor(best);
}

bool dark(const QColor& c)
{
    return c.lightness() < 80;
}

} // namespace

class TestLook : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void windowsWithoutParentAreDark_data();
    void windowsWithoutParentAreDark();
    void messageBoxAndFileDialogAreDark();
    void focusIsVisible_data();
    void focusIsVisible();

  private:
    QScopedPointer<PaMap> store;
};

void TestLook::initTestCase()
{
    initResources();
    QWidget holder;
    QVERIFY(loadStyleSheet(&holder,
                           qEnvironmentVariable("KORVEL_SOURCE_DIR") + QStringLiteral("/app/ex")));
    // As main() does: the sheet goes to the application, so every window has it.
    qApp->setStyleSheet(holder.styleSheet());
    store.reset(new PaMap(QStringLiteral("look")));
    PaMapRef(store.data()).set(QStringLiteral("Device/0/Name"), QStringLiteral("Stage-Box-A"));
}

void TestLook::windowsWithoutParentAreDark_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("viewer") << "viewer";
    QTest::newRow("log") << "log";
}

void TestLook::windowsWithoutParentAreDark()
{
    QFETCH(QString, kind);
    QScopedPointer<QWidget> w;
    if (kind == QLatin1String("viewer"))
        w.reset(new PaMapViewer("PaMapViewer", PaMapRef(store.data()), 3, nullptr));
    else
        w.reset(new PiInfoPrinter("PiInfoPrinter", nullptr));
    QVERIFY(!w->parentWidget());
    warnings.clear();
    QtMessageHandler old = qInstallMessageHandler(catchWarnings);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.data()));
    const QColor bg = background(w.data());
    qInstallMessageHandler(old);
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
    QVERIFY2(dark(bg), qPrintable(bg.name()));
    // Without the sheet the same window is Qt's light default: the check tells them apart.
    qApp->setStyleSheet(QString());
    const QColor plain = background(w.data());
    QVERIFY(!dark(plain));
    initTestCase();
}

void TestLook::messageBoxAndFileDialogAreDark()
{
    QColor box, dialog;
    QTimer poll;
    connect(&poll, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        if (auto* m = qobject_cast<QMessageBox*>(modal)) {
            box = background(m);
            m->reject();
        } else if (auto* f = qobject_cast<QFileDialog*>(modal)) {
            dialog = background(f);
            f->reject();
        }
    });
    poll.start(10);
    QTemporaryDir empty;
    QMessageBox::information(nullptr, QStringLiteral("Korvel"), QStringLiteral("A message"));
    QFileDialog::getOpenFileName(nullptr, QStringLiteral("Open"), empty.path(),
                                 QStringLiteral("*.json"));
    poll.stop();
    QVERIFY2(box.isValid() && dark(box), qPrintable(box.name()));
    QVERIFY2(dialog.isValid() && dark(dialog), qPrintable(dialog.name()));
}

void TestLook::focusIsVisible_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("object");
    QTest::addColumn<QString>("other");
    QTest::newRow("log button") << "log"
                                << "pushButton_save"
                                << "pushButton_clear";
    QTest::newRow("log check box") << "log"
                                   << "checkBox_hex"
                                   << "pushButton_save";
    QTest::newRow("log pane") << "log"
                              << "textEdit"
                              << "pushButton_save";
    QTest::newRow("box mute") << "box"
                              << "pushButton_mute2"
                              << "pushButton_reflash";
    QTest::newRow("box phantom") << "box"
                                 << "pushButton_phantom2"
                                 << "pushButton_reflash";
    QTest::newRow("box gain") << "box"
                              << "horizontalSlider_gain2"
                              << "pushButton_reflash";
    QTest::newRow("box reflash") << "box"
                                 << "pushButton_reflash"
                                 << "pushButton_mute1";
}

void TestLook::focusIsVisible()
{
    QFETCH(QString, window);
    QFETCH(QString, object);
    QFETCH(QString, other);
    // The box window is never started here: a messaging thread that does not run sends nothing.
    QDanteConMon conMon("KorvelEx");
    QScopedPointer<QWidget> w;
    if (window == QLatin1String("log"))
        w.reset(new PiInfoPrinter("PiInfoPrinter", nullptr));
    else
        w.reset(new DanteBox(&conMon, nullptr));
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.data()));
    auto* target = w->findChild<QWidget*>(object);
    QVERIFY2(target, qPrintable(object));
    auto* elsewhere = w->findChild<QWidget*>(other);
    QVERIFY2(elsewhere, qPrintable(other));
    elsewhere->setFocus();
    QTRY_VERIFY(elsewhere->hasFocus());
    const QImage without = target->grab().toImage();
    target->setFocus();
    QTRY_VERIFY(target->hasFocus());
    const QImage with = target->grab().toImage();
    QCOMPARE(with.size(), without.size());
    // A visible mark: a good share of the widget's edge changes, not a pixel or two.
    int changed = 0;
    for (int x = 0; x < with.width(); ++x)
        changed += with.pixel(x, 0) != without.pixel(x, 0) ||
                   with.pixel(x, with.height() - 1) != without.pixel(x, with.height() - 1);
    for (int y = 0; y < with.height(); ++y)
        changed += with.pixel(0, y) != without.pixel(0, y) ||
                   with.pixel(with.width() - 1, y) != without.pixel(with.width() - 1, y);
    if (!object.startsWith(QLatin1String("pushButton")) && object != QLatin1String("textEdit")) {
        // Check boxes and sliders mark their focus inside, not on their edge.
        changed = 0;
        for (int y = 0; y < with.height(); ++y)
            for (int x = 0; x < with.width(); ++x)
                changed += with.pixel(x, y) != without.pixel(x, y);
    }
    QVERIFY2(changed >= 20, qPrintable(QString::number(changed)));
}

QTEST_MAIN(TestLook)
#include "tst_app_look.moc"
