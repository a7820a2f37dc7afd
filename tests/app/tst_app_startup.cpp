// Start-up pieces that need no network: the compiled-in images, loadStyleSheet and the
// shipped "ex" style sheet.
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QResource>
#include <QSet>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include "DanteBox.h"
#include "KorvelEx.h"
#include "QDanteConMon.h"
#include "XFrame.h"

namespace {

// Filled by catchParseWarnings only while that handler is installed.
QStringList parseWarnings;

void catchParseWarnings(QtMsgType type, const QMessageLogContext&, const QString& msg)
{
    // Only warnings that mention "parse", in any case, are kept. Debug and info messages and all
    // other text are dropped.
    if (type == QtWarningMsg && msg.contains("parse", Qt::CaseInsensitive))
        parseWarnings << msg;
}

// Gives an empty string if the file cannot be opened. WriteOnly truncates a file that already
// exists, and the result of write is not checked.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& content)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return QString();
    f.write(content);
    return path;
}

} // namespace

class TestAppStartup : public QObject
{
    Q_OBJECT

private slots:
    // This must run before any test so that ":/Image/Res/" paths resolve.
    void initTestCase() { Q_INIT_RESOURCE(Korvel); }

    void images_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QSize>("size");
        // These are the pixel sizes of the plain images, not of their @2x twins.
        QTest::newRow("DanteBox") << "DanteBox.png" << QSize(400, 220);
        QTest::newRow("Max") << "Max.png" << QSize(32, 16);
        QTest::newRow("Min") << "Min.png" << QSize(32, 16);
        QTest::newRow("Restore") << "Restore.png" << QSize(32, 16);
        QTest::newRow("Close") << "Close.png" << QSize(32, 16);
        QTest::newRow("Backgroud") << "Backgroud.png" << QSize(10, 10);
        QTest::newRow("SliderWidget") << "SliderWidget.png" << QSize(320, 120);
        QTest::newRow("Slider") << "Slider.png" << QSize(260, 70);
        QTest::newRow("Handle") << "Handle.png" << QSize(20, 70);
        QTest::newRow("Mute") << "Mute.png" << QSize(128, 64);
        QTest::newRow("UnMute") << "UnMute.png" << QSize(128, 64);
    }

    void images()
    {
        QFETCH(QString, name);
        QFETCH(QSize, size);
        const QString path = ":/Image/Res/" + name;
        QResource res(path);
        QVERIFY2(res.isValid(), qPrintable(path));
        // The images must be stored uncompressed in the resource data.
        QCOMPARE(res.compressionAlgorithm(), QResource::NoCompression);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray png = f.readAll();
        // PNG signature, then IHDR: width, height, bit depth 8, colour type 6 (RGBA).
        QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
        // The offsets follow the PNG layout: 8 signature bytes, 4 length bytes, then the chunk
        // type at 12–15, width at 16–19, height at 20–23, bit depth at 24 and colour type at 25.
        QCOMPARE(png.mid(12, 4), QByteArray("IHDR"));
        QCOMPARE(int(uchar(png[24])), 8);
        QCOMPARE(int(uchar(png[25])), 6);
        QImage img;
        QVERIFY(img.loadFromData(png, "PNG"));
        QCOMPARE(img.size(), size);
        // Drawn, not a blank placeholder: several colours.
        QSet<QRgb> colours;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                colours.insert(img.pixel(x, y));
        // pixel() includes alpha, so shades that differ only in transparency count as separate
        // colours.
        QVERIFY2(colours.size() >= 3, qPrintable(QString::number(colours.size())));
    }

    void exactlyElevenImages()
    {
        // Eleven images, each with its twice-as-dense twin for high-density screens.
        QDir dir(":/Image/Res");
        const QStringList all = dir.entryList(QDir::Files);
        // filter() matches substrings, so every name that contains "@2x.png" lands here.
        const QStringList dense = all.filter("@2x.png");
        QCOMPARE(all.size() - dense.size(), 11);
        QCOMPARE(dense.size(), 11);
        for (const QString& name : dense) {
            const QImage two(":/Image/Res/" + name);
            const QImage one(":/Image/Res/" + QString(name).remove("@2x"));
            QVERIFY2(!one.isNull() && two.size() == one.size() * 2, qPrintable(name));
        }
    }

    void loadStyleSheet_missingFileKeepsSheet()
    {
        QWidget w;
        w.setStyleSheet("QWidget { color: red; }");
        QTemporaryDir dir;
        // The path does not exist in the fresh temporary directory, so loading fails. The sheet
        // already set must stay exactly as it was.
        QVERIFY(!loadStyleSheet(&w, dir.filePath("ex")));
        QCOMPARE(w.styleSheet(), QString("QWidget { color: red; }"));
    }

    void loadStyleSheet_appliesToFrameAndContent()
    {
        QTemporaryDir dir;
        // The comment holds multibyte UTF-8 bytes, so the exact match with fromUtf8 below only
        // passes if the file is read as UTF-8.
        const QByteArray sheet = "/* \xc3\xa9t\xc3\xa9 */ QLabel#probe { color: rgb(1, 2, 3); }";
        const QString path = writeFile(dir, "ex", sheet);
        auto* content = new QWidget;
        auto* label = new QLabel("x", content);
        label->setObjectName("probe");
        auto* own = new QLabel("y", content);
        own->setObjectName("own");
        own->setStyleSheet("color: rgb(9, 9, 9);");
        // The sheet goes on the frame, yet the label inside content must take its colour, so the
        // frame's sheet has to cascade to content's children.
        XFrame frame(content, 0x70, nullptr);
        QVERIFY(loadStyleSheet(&frame, path));
        QCOMPARE(frame.styleSheet(), QString::fromUtf8(sheet));
        // Polishing applies the style sheet to the palette now, before the palette is read.
        label->ensurePolished();
        own->ensurePolished();
        QCOMPARE(label->palette().color(QPalette::WindowText), QColor(1, 2, 3));
        // The widget's own sheet must win over the frame's for the same property.
        QCOMPARE(own->palette().color(QPalette::WindowText), QColor(9, 9, 9));

        // An empty file empties the frame's sheet and leaves the widgets' own ones.
        const QString empty = writeFile(dir, "empty", QByteArray());
        // An empty file still counts as loaded and returns true.
        QVERIFY(loadStyleSheet(&frame, empty));
        QCOMPARE(frame.styleSheet(), QString());
        QCOMPARE(own->styleSheet(), QString("color: rgb(9, 9, 9);"));
    }

    void shippedSheet_parsesAndNamesOnlyOurImages()
    {
        const QString ex = qEnvironmentVariable("KORVEL_SOURCE_DIR") + "/app/ex";
        QFile f(ex);
        QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(ex));
        const QString text = QString::fromUtf8(f.readAll());
        // Captures everything between "url(" and the next ")", with no trimming of quotes or
        // spaces.
        QRegularExpression url("url\\(([^)]*)\\)");
        int urls = 0;
        // The counter goes up once per match, at the end of each pass.
        for (auto it = url.globalMatch(text); it.hasNext(); ++urls) {
            const QString target = it.next().captured(1);
            QVERIFY2(target.startsWith(":/Image/Res/") && QFile::exists(target), qPrintable(target));
        }
        QVERIFY(urls >= 5);

        // Applied to a frame with the main window's kind of content, Qt parses all of it.
        auto* content = new QWidget;
        auto* layout = new QVBoxLayout(content);
        // These object names match the main window's, so the sheet's ID selectors have targets and
        // their rules get parsed.
        for (const char* name : { "label_icon", "label_ver", "label_error", "label_title" }) {
            auto* l = new QLabel(name, content);
            l->setObjectName(name);
            layout->addWidget(l);
        }
        auto* table = new QTableWidget(2, 3, content);
        table->setObjectName("tableWidget_devList");
        layout->addWidget(table);
        XFrame frame(content, 0x70, nullptr);
        // The box window is the main window's child, so the sheet reaches it too (a messaging
        // thread that is never started makes no call).
        QDanteConMon conMon("KorvelEx");
        // The box is a child of content, which the frame holds, so the frame's sheet reaches it.
        DanteBox box(&conMon, content);
        parseWarnings.clear();
        // The handler stays in place through showing as well, because a sheet is parsed when
        // widgets get polished, not only when it is set.
        QtMessageHandler old = qInstallMessageHandler(catchParseWarnings);
        QVERIFY(loadStyleSheet(&frame, ex));
        frame.show();
        QVERIFY(QTest::qWaitForWindowExposed(&frame));
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        qInstallMessageHandler(old);
        // The mute buttons take their pictures from the sheet.
        auto* mute = box.findChild<QPushButton*>("pushButton_mute1");
        QVERIFY(mute);
        // This size must come from the sheet, which shows the sheet reached the box window.
        QCOMPARE(mute->size(), QSize(96, 36));
        // The warning check comes last, after the handler has been restored.
        QVERIFY2(parseWarnings.isEmpty(), qPrintable(parseWarnings.join("\n")));
    }
};

QTEST_MAIN(TestAppStartup)
#include "tst_app_startup.moc"
