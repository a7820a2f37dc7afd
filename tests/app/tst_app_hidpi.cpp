// Sharp at a scale factor of 2: the same window, in the shipped look, is pictured by two runs of
// this program (QT_SCALE_FACTOR=1 and 2), and the box picture in the 2x shot must have edges as
// steep as in the 1x shot (a 1x image stretched smoothly halves them) and detail inside every
// 2 x 2 block of device pixels (a 1x image stretched by doubling has none).
#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>

#include <cstdio>

#include "KorvelEx.h"
#include "XFrame.h"

static void initResources()
{
    Q_INIT_RESOURCE(Korvel);
}

namespace
{

struct Edges {
    double steepness = 0; // mean height of a step, weighted by its height: blurred edges are lower
    double oddShare = 0;  // share of the step energy across even columns: 0 for doubled pixels
};

int grey(QRgb p)
{
    return qGray(p);
}

Edges edges(const QImage& img)
{
    double sumAbs = 0, sumSq = 0, even = 0, odd = 0;
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x + 1 < img.width(); ++x) {
            const double d = grey(img.pixel(x + 1, y)) - grey(img.pixel(x, y));
            sumAbs += qAbs(d);
            sumSq += d * d;
            (x % 2 ? odd : even) += d * d;
        }
    }
    Edges e;
    e.steepness = sumAbs > 0 ? sumSq / sumAbs : 0;
    e.oddShare = even + odd > 0 ? even / (even + odd) : 0;
    return e;
}

// Child mode: shows the window at the scale factor of the environment and saves its picture.
int shoot(const QString& file)
{
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    int argc = 1;
    char name[] = "tst_app_hidpi";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    initResources();
    QWidget sheetHolder;
    if (!loadStyleSheet(&sheetHolder,
                        qEnvironmentVariable("KORVEL_SOURCE_DIR") + QStringLiteral("/app/ex")))
        return 3;
    app.setStyleSheet(sheetHolder.styleSheet());
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    auto* icon = new QLabel(content);
    // The box picture as the sheet shows it, at its own size: one image pixel per device pixel
    // at 1x.
    icon->setStyleSheet(QStringLiteral("image: url(:/Image/Res/DanteBox.png);"));
    icon->setFixedSize(400, 220);
    layout->addWidget(icon);
    content->resize(440, 260);
    XFrame frame(content, 0x70, nullptr);
    frame.resize(frame.minimumSizeHint());
    frame.show();
    if (!QTest::qWaitForWindowExposed(&frame))
        return 4;
    QApplication::processEvents();
    const QRect at(icon->mapTo(&frame, QPoint(0, 0)), icon->size());
    std::printf("%d %d %d %d\n", at.x(), at.y(), at.width(), at.height());
    return frame.grab().toImage().save(file) ? 0 : 5;
}

} // namespace

class TestHiDpi : public QObject
{
    Q_OBJECT

  private slots:
    void twoTimesIsSharp();

  private:
    QImage shot(const QString& scale, QRect* iconRect);
    QTemporaryDir dir;
};

QImage TestHiDpi::shot(const QString& scale, QRect* iconRect)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), scale);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(env);
    const QString file = dir.filePath(QStringLiteral("shot-%1.png").arg(scale));
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--shot"), file});
    if (!child.waitForFinished(60000) || child.exitCode() != 0) {
        qWarning("child at scale %s: exit %d: %s", qPrintable(scale), child.exitCode(),
                 child.readAllStandardError().constData());
        return QImage();
    }
    const QStringList r =
        QString::fromLatin1(child.readAllStandardOutput()).simplified().split(QLatin1Char(' '));
    if (r.size() == 4)
        *iconRect = QRect(r[0].toInt(), r[1].toInt(), r[2].toInt(), r[3].toInt());
    return QImage(file);
}

void TestHiDpi::twoTimesIsSharp()
{
    QRect icon1, icon2;
    const QImage one = shot(QStringLiteral("1"), &icon1);
    const QImage two = shot(QStringLiteral("2"), &icon2);
    QVERIFY(!one.isNull() && !two.isNull());
    QCOMPARE(two.size(), one.size() * 2);
    QCOMPARE(icon2, icon1);
    QVERIFY(icon1.width() >= 100 && icon1.height() >= 60);

    // The box picture only: the window's text is drawn at every scale anyway.
    const QImage pic1 = one.copy(icon1);
    const QImage pic2 = two.copy(QRect(icon1.topLeft() * 2, icon1.size() * 2));
    const Edges e1 = edges(pic1);
    const Edges e2 = edges(pic2);
    qInfo("1x: steepness %.1f; 2x: steepness %.1f, even-column share %.2f", e1.steepness,
          e2.steepness, e2.oddShare);
    QVERIFY(e1.steepness > 10);
    QVERIFY2(e2.steepness > 0.8 * e1.steepness, "the 2x picture has blurred edges");
    QVERIFY2(e2.oddShare > 0.25 && e2.oddShare < 0.75,
             "the 2x picture is a 1x picture with doubled pixels");

    // The same measures on the 1x picture stretched both ways tell the two faults apart.
    const Edges smooth =
        edges(pic1.scaled(pic1.size() * 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    const Edges doubled =
        edges(pic1.scaled(pic1.size() * 2, Qt::IgnoreAspectRatio, Qt::FastTransformation));
    QVERIFY(smooth.steepness < 0.8 * e1.steepness);
    QVERIFY(doubled.oddShare < 0.25);
}

int main(int argc, char* argv[])
{
    if (argc == 3 && qstrcmp(argv[1], "--shot") == 0)
        return shoot(QString::fromLocal8Bit(argv[2]));
    QApplication app(argc, argv);
    TestHiDpi test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_app_hidpi.moc"
