// The frameless frame under a real Wayland compositor: Weston, drawing into an X server without
// a screen (Xvfb) through its X11 back end, so that xdotool's pointer reaches Weston as a real
// seat's pointer and Weston hands it to this client as Wayland input. A Wayland client cannot
// learn where its window is; the test finds it in a picture of the X screen.
//
// Run through wayland-run.sh, which provides the X server; without Weston, Xvfb, xdotool or
// ImageMagick's import the tests skip.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QStandardPaths>
#include <QToolButton>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>

#include <cstdio>
#include <cstdlib>

#include "Sizeable.h"
#include "XFrame.h"

namespace
{

const QRgb kMark = qRgb(0xff, 0x00, 0xff);
const char* const kSocket = "korvel-xshell-wayland";
// Weston's output window covers 1000 x 740 of the 1024 x 768 X screen from its origin.
const QPoint kOutside(1010, 750);

// Weston on the X display of the environment, with a private runtime folder.
class Compositor
{
  public:
    bool start()
    {
        for (const char* tool : {"weston", "xdotool", "import"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
                why = QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
                return false;
            }
        }
        if (qEnvironmentVariableIsEmpty("DISPLAY")) {
            why = QStringLiteral("no X display for Weston's window (run through wayland-run.sh)");
            return false;
        }
        if (!runtime.isValid()) {
            why = QStringLiteral("no scratch folder");
            return false;
        }
        QFile::setPermissions(runtime.path(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile ini(runtime.filePath(QStringLiteral("weston.ini")));
        if (!ini.open(QIODevice::WriteOnly))
            return false;
        // No panel and a plain background, so that only the test's window is of its colour.
        ini.write("[core]\nidle-time=0\n[shell]\npanel-position=none\nbackground-color=0xff202020\n"
                  "[keyboard]\nvkb-enabled=false\n");
        ini.close();

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        weston.setProcessEnvironment(env);
        weston.setProcessChannelMode(QProcess::MergedChannels);
        weston.setStandardOutputFile(runtime.filePath(QStringLiteral("weston.log")));
        weston.start(QStringLiteral("weston"),
                     {QStringLiteral("--backend=x11-backend.so"), QStringLiteral("--use-pixman"),
                      QStringLiteral("--socket=%1").arg(QLatin1String(kSocket)),
                      QStringLiteral("--width=1000"), QStringLiteral("--height=740"),
                      QStringLiteral("--config=%1").arg(ini.fileName())});
        if (!weston.waitForStarted(30000)) {
            why = QStringLiteral("weston does not start");
            return false;
        }
        // Ready once its socket exists (or it gave up).
        const QString socket = runtime.filePath(QLatin1String(kSocket));
        QDeadlineTimer deadline(30000);
        while (!QFile::exists(socket) && weston.state() == QProcess::Running &&
               !deadline.hasExpired())
            weston.waitForFinished(50);
        if (!QFile::exists(socket)) {
            why = QStringLiteral("weston did not open its socket: ") + log();
            return false;
        }
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
        qputenv("WAYLAND_DISPLAY", kSocket);
        return true;
    }

    void stop()
    {
        if (weston.state() == QProcess::NotRunning)
            return;
        weston.terminate();
        if (!weston.waitForFinished(10000))
            weston.kill();
        weston.waitForFinished(10000);
    }

    QString log() const
    {
        QFile f(runtime.filePath(QStringLiteral("weston.log")));
        return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll().right(2000))
                                           : QString();
    }

    QString why;

  private:
    QTemporaryDir runtime;
    QProcess weston;
};

Compositor* compositor = nullptr;

// Runs a tool to its end while this client keeps handling its window's events.
bool run(const QString& program, const QStringList& args, QByteArray* out = nullptr)
{
    QProcess p;
    p.start(program, args);
    QDeadlineTimer deadline(30000);
    while (p.state() != QProcess::NotRunning && !deadline.hasExpired())
        QTest::qWait(10);
    if (p.state() != QProcess::NotRunning || p.exitStatus() != QProcess::NormalExit ||
        p.exitCode() != 0) {
        qWarning("%s %s failed: %s", qPrintable(program), qPrintable(args.join(QLatin1Char(' '))),
                 p.readAllStandardError().constData());
        return false;
    }
    if (out)
        *out = p.readAllStandardOutput();
    return true;
}

QStringList xy(const QPoint& at)
{
    return {QString::number(at.x()), QString::number(at.y())};
}

// Sees the frame's pointer events before the frame does.
struct PointerWatch : QObject {
    bool pressed = false;
    bool leftAfterPress = false;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::MouseButtonPress)
            pressed = true;
        else if (event->type() == QEvent::Leave && pressed)
            leftAfterPress = true;
        return false;
    }
};

// The X screen, on which Weston's output window sits at the origin.
QImage screen()
{
    QByteArray png;
    if (!run(QStringLiteral("import"),
             {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("png:-")}, &png))
        return QImage();
    return QImage::fromData(png, "PNG");
}

// Where the test window is on the screen: the extent of its colour.
QRect windowOnScreen()
{
    const QImage shot = screen().convertToFormat(QImage::Format_RGB32);
    int left = shot.width(), top = shot.height(), right = -1, bottom = -1;
    for (int y = 0; y < shot.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
        for (int x = 0; x < shot.width(); ++x) {
            if ((line[x] & 0xffffff) == (kMark & 0xffffff)) {
                left = qMin(left, x);
                right = qMax(right, x);
                top = qMin(top, y);
                bottom = qMax(bottom, y);
            }
        }
    }
    return right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

struct Marked : XFrame {
    explicit Marked(QWidget* content) : XFrame(content, 0x70, nullptr)
    {
        setStyleSheet(QStringLiteral("* { background-color: #ff00ff; border: none; }"));
    }
};

} // namespace

class TestWayland : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void titleDragMovesWindow();
    void borderDragResizesWindow();
    void titleDoubleClickMaximises();

  private:
    void showFrame();
    bool drag(const QPoint& from, const QPoint& by);
    QScopedPointer<Marked> frame;
};

void TestWayland::initTestCase()
{
    if (!compositor->why.isEmpty())
        QSKIP(qPrintable(compositor->why));
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("wayland"));
}

void TestWayland::showFrame()
{
    auto* content = new QWidget;
    content->setMinimumSize(100, 100);
    content->resize(360, 260);
    frame.reset(new Marked(content));
    frame->show();
    QVERIFY(QTest::qWaitForWindowExposed(frame.data()));
    // Drawn and on the screen.
    QTRY_VERIFY_WITH_TIMEOUT(windowOnScreen().width() == frame->width(), 30000);
}

// A pointer drag as a hand makes it. Once the press has reached the window, the compositor takes
// the pointer for its move or resize (the window sees it leave); only then the hand moves on.
bool TestWayland::drag(const QPoint& from, const QPoint& by)
{
    PointerWatch watch;
    frame->installEventFilter(&watch);
    // Weston's X window takes the pointer as its seat's when the pointer enters it.
    bool ok =
        run(QStringLiteral("xdotool"), QStringList{QStringLiteral("mousemove")} + xy(kOutside)) &&
        run(QStringLiteral("xdotool"), QStringList{QStringLiteral("mousemove")} + xy(from)) &&
        run(QStringLiteral("xdotool"), {QStringLiteral("mousedown"), QStringLiteral("1")});
    QDeadlineTimer deadline(30000);
    while (ok && !watch.leftAfterPress && !deadline.hasExpired())
        QTest::qWait(10);
    if (!watch.leftAfterPress)
        qWarning("the compositor did not take the pointer (press seen: %d)", int(watch.pressed));
    QStringList steps;
    for (int step = 1; step <= 4; ++step)
        steps << QStringLiteral("mousemove") << xy(from + by * step / 4);
    ok = run(QStringLiteral("xdotool"), steps) && ok;
    ok = run(QStringLiteral("xdotool"), {QStringLiteral("mouseup"), QStringLiteral("1")}) && ok;
    frame->removeEventFilter(&watch);
    return ok && watch.leftAfterPress;
}

void TestWayland::titleDragMovesWindow()
{
    showFrame();
    const QRect before = windowOnScreen();
    QCOMPARE(before.size(), frame->size());
    auto* title = frame->findChild<QLabel*>(QStringLiteral("label_ltTitle"));
    QVERIFY(title);
    const QPoint grip = before.topLeft() + title->mapTo(frame.data(), title->rect().center());
    // Towards the middle of the output, so the window stays on it.
    const QPoint by(before.center().x() < 500 ? 80 : -80, before.center().y() < 370 ? 60 : -60);
    QVERIFY(drag(grip, by));
    QTRY_COMPARE_WITH_TIMEOUT(windowOnScreen().topLeft(), before.topLeft() + by, 30000);
    QCOMPARE(windowOnScreen().size(), before.size());
    // The compositor moved it; the frame's own dragging never began.
    QVERIFY(!frame->isDragging());
}

void TestWayland::borderDragResizesWindow()
{
    showFrame();
    const QRect before = windowOnScreen();
    const QSize size = frame->size();
    QCOMPARE(before.size(), size);
    // The right border (the resizer's zone 3) and the bottom-right corner (zone 4).
    const QPoint right = before.topLeft() + QPoint(size.width() - 2, size.height() / 2);
    QCOMPARE(frame->sizeable()->zoneAt(right - before.topLeft()), 3);
    const int dx = before.right() + 70 < 1000 ? 60 : -60;
    QVERIFY(drag(right, QPoint(dx, 0)));
    QTRY_COMPARE_WITH_TIMEOUT(frame->size(), QSize(size.width() + dx, size.height()), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(windowOnScreen().size(), frame->size(), 30000);
    QCOMPARE(windowOnScreen().topLeft(), before.topLeft());

    const QSize wider = frame->size();
    const QPoint corner = before.topLeft() + QPoint(wider.width() - 2, wider.height() - 2);
    QCOMPARE(frame->sizeable()->zoneAt(corner - before.topLeft()), 4);
    const int dy = before.bottom() + 60 < 740 ? 40 : -40;
    QVERIFY(drag(corner, QPoint(-30, dy)));
    QTRY_COMPARE_WITH_TIMEOUT(frame->size(), QSize(wider.width() - 30, wider.height() + dy), 30000);
    QCOMPARE(frame->sizeable()->pressZone(), -1);
}

void TestWayland::titleDoubleClickMaximises()
{
    showFrame();
    const QRect before = windowOnScreen();
    auto* title = frame->findChild<QLabel*>(QStringLiteral("label_ltTitle"));
    const QPoint grip = before.topLeft() + title->mapTo(frame.data(), title->rect().center());
    QVERIFY(run(QStringLiteral("xdotool"), QStringList{QStringLiteral("mousemove")} + xy(kOutside)));
    QVERIFY(run(QStringLiteral("xdotool"), QStringList{QStringLiteral("mousemove")} + xy(grip)));
    QVERIFY(run(QStringLiteral("xdotool"), {QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"),
                                            QStringLiteral("--delay"), QStringLiteral("80"), QStringLiteral("1")}));
    // Maximised by the compositor: the whole output.
    QTRY_VERIFY_WITH_TIMEOUT(frame->isMaximized(), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(frame->size(), QSize(1000, 740), 30000);
    QCOMPARE(frame->findChild<QToolButton*>(QStringLiteral("rtMax"))->toolTip(), QStringLiteral("Restore"));
}

int main(int argc, char* argv[])
{
    Compositor weston;
    compositor = &weston;
    if (weston.start()) {
        qputenv("QT_QPA_PLATFORM", "wayland");
    } else {
        if (weston.why.isEmpty())
            weston.why = QStringLiteral("Weston could not be started");
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    int rc;
    {
        QApplication app(argc, argv);
        TestWayland test;
        rc = QTest::qExec(&test, argc, argv);
    }
    if (rc != 0)
        std::fprintf(stderr, "weston log:\n%s\n", qPrintable(weston.log()));
    weston.stop();
    return rc;
}

#include "test_wayland.moc"
