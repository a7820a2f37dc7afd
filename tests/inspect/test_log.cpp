// The message log window and the reporting object: records, solo buttons, plain-text safety,
// saving and the cross-thread path.
#include <thread>

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QTimer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QtTest>

#include "PiFileDialog.h"
#include "PiInfoPrinter.h"
#include "PiResolver.h"

namespace {

// A resolver like a window's own: renders the data in its own way.
class UpperResolver : public PiResolver
{
public:
    // The owner name appears in every "Owner:" line. The upper-cased rendering shows which
    // resolver produced a resolve line; for example "frame" becomes "(TX) FRAME".
    UpperResolver() : PiResolver(QStringLiteral("DanteBox")) {}
    QString messageText(QByteArray data) override { return QString::fromLatin1(data).toUpper(); }
};

class Reverser : public PiDecoder
{
public:
    QString decode(const QByteArray& data) const override
    {
        QByteArray r = data;
        std::reverse(r.begin(), r.end());
        return QString::fromLatin1(r);
    }
};

// The five boxes that decide which parts of a data record are shown; the solo buttons switch among
// these only, never the message-type boxes.
const char* const kRowBoxes[] = {"checkBox_name", "checkBox_label", "checkBox_hex", "checkBox_ascii",
                                 "checkBox_resolve"};

} // namespace

class TestLog : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void resolverTexts();
    void formAtStart();
    void recordLines();
    void recordColours();
    void hexBlockInLinesOf16();
    void soloButtons();
    void resolveUncheckedHidesResolverLines();
    void emptyLabelAndOwnerAddNoLine();
    void markupShownLiterally();
    void messages_data();
    void messages();
    void messageFilters();
    void clearEmpties();
    void blockLimit();
    void removeResolverStopsRecords();
    void queuedFromAnotherThread();
    void saveKeepsChinese();
    void saveCancelledOrUnwritable();
    void cancelledDialogLeavesNothing();
    void soloButtonsHaveIconsAndTips();

private:
    // A record ends with a newline, so its closing blank line becomes an empty last element of
    // this list.
    QStringList lines() { return printer->plainText().split(QLatin1Char('\n')); }
    QCheckBox* box(const char* name) { return printer->findChild<QCheckBox*>(name); }
    QPushButton* button(const char* name) { return printer->findChild<QPushButton*>(name); }
    // Returns the colour of the first block whose text equals the given text, or an invalid colour
    // if none does. The cursor moves one character in because a cursor's character format is that
    // of the character before it.
    QColor colourOfLine(const QString& text)
    {
        QTextDocument* doc = printer->findChild<QTextEdit*>("textEdit")->document();
        for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
            if (b.text() == text) {
                QTextCursor c(b);
                c.movePosition(QTextCursor::NextCharacter);
                return c.charFormat().foreground().color();
            }
        }
        return QColor();
    }

    // Both are made anew in init and deleted in cleanup, so no test sees another test's log or
    // connections.
    PiInfoPrinter* printer = nullptr;
    UpperResolver* resolver = nullptr;
};

void TestLog::init()
{
    printer = new PiInfoPrinter("PiInfoPrinter", nullptr);
    resolver = new UpperResolver;
    // On a single thread an automatic connection delivers at once, so each emit below is in the
    // log before the next line runs.
    printer->addResolver(resolver, Qt::AutoConnection);
}

void TestLog::cleanup()
{
    // The hook is cleared first so that a later test, such as the cancelled-dialog one, reaches
    // the real dialog.
    PiFileDialog::setHook(nullptr);
    delete resolver;
    delete printer;
}

void TestLog::resolverTexts()
{
    PiResolver plain(QStringLiteral("Owner"));
    QCOMPARE(plain.getOwner(), QStringLiteral("Owner"));
    QCOMPARE(plain.resolve("abc", false), QStringLiteral("(TX) ???"));
    QCOMPARE(plain.resolve("abc", true), QStringLiteral("(RX) ???"));
    Reverser reverser;
    PiResolver decoding(QStringLiteral("Owner"), &reverser);
    QCOMPARE(decoding.resolve("abc", true), QStringLiteral("(RX) cba"));
    QCOMPARE(resolver->resolve("frame", false), QStringLiteral("(TX) FRAME"));
    // Hex and Ascii are separate bits that combine, as DataType(3) does further down, while the
    // message types are plain values 0 to 2. DataType must be a registered meta type for the
    // queued connection in queuedFromAnotherThread.
    QCOMPARE(int(PiResolver::Hex), 1);
    QCOMPARE(int(PiResolver::Ascii), 2);
    QCOMPARE(int(PiResolver::Message), 0);
    QCOMPARE(int(PiResolver::Warming), 1);
    QCOMPARE(int(PiResolver::Error), 2);
    QVERIFY(QMetaType::type("DataType") != QMetaType::UnknownType);
}

void TestLog::formAtStart()
{
    QCOMPARE(printer->objectName(), QStringLiteral("PiInfoPrinter"));
    QCOMPARE(printer->windowTitle(), QStringLiteral("Pi Info Printer"));
    QVERIFY(printer->windowFlags() & Qt::WindowStaysOnTopHint);
    QCOMPARE(printer->size(), QSize(756, 793));
    for (const char* name : kRowBoxes)
        QVERIFY2(box(name)->isChecked(), name);
    for (const char* name : {"checkBox_message", "checkBox_warming", "checkBox_error"})
        QVERIFY2(box(name)->isChecked(), name);
    QCOMPARE(box("checkBox_hex")->text(), QStringLiteral("HEX"));
    QCOMPARE(button("pushButton_save")->text(), QStringLiteral("Save"));
    QCOMPARE(button("pushButton_clear")->text(), QStringLiteral("Clear"));
    QVERIFY(button("pushButton_name")->text().isEmpty());
    QCOMPARE(button("pushButton_name")->maximumSize(), QSize(25, 25));
    // At most 500 blocks are kept, which blockLimit relies on.
    QCOMPARE(printer->findChild<QTextEdit*>("textEdit")->document()->maximumBlockCount(), 500);
    QCOMPARE(printer->findChild<QTextEdit*>("textEdit")->accessibleName(), QStringLiteral("Message log"));
    QCOMPARE(button("pushButton_hex")->accessibleName(), QStringLiteral("Only HEX"));
    QVERIFY(printer->plainText().isEmpty());
}

void TestLog::recordLines()
{
    // A full record has a time stamp, the owner, the label with a colon, the ASCII part and the
    // resolve line. The trailing carriage return and line feed do not show in the ASCII line.
    emit resolver->dataSend(":A00001005F\r\n", QStringLiteral("box-1 Brenmoor"), PiResolver::Ascii);
    const QStringList l = lines();
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d$")).match(l.value(0)).hasMatch(),
             qPrintable(l.value(0)));
    QCOMPARE(l.value(1), QStringLiteral("Owner: DanteBox"));
    QCOMPARE(l.value(2), QStringLiteral("box-1 Brenmoor:"));
    QCOMPARE(l.value(3), QStringLiteral("ASCII: :A00001005F"));
    QCOMPARE(l.value(4), QStringLiteral("(TX) :A00001005F"));
    // One blank line closes the record.
    QCOMPARE(l.size(), 6);
    QVERIFY(l.value(5).isEmpty());
    // The next record starts right after the blank line, and its first line is a time stamp, which
    // holds colons.
    emit resolver->dataSend("second", QString(), PiResolver::Ascii);
    QVERIFY(lines().value(6).contains(QLatin1Char(':')));

    printer->clear();
    emit resolver->dataReceived("reply", QStringLiteral("box-1"), PiResolver::Ascii);
    QVERIFY(lines().contains(QStringLiteral("(RX) REPLY")));
    QVERIFY(lines().contains(QStringLiteral("ASCII: reply")));

    // Neither type bit: time, owner, label and resolve lines only.
    printer->clear();
    // With neither Hex nor Ascii set, only the time, owner, label and resolve lines appear.
    emit resolver->dataSend("data", QStringLiteral("lbl"), PiResolver::DataType(0));
    const QStringList n = lines();
    QCOMPARE(n.value(1), QStringLiteral("Owner: DanteBox"));
    QCOMPARE(n.value(2), QStringLiteral("lbl:"));
    QCOMPARE(n.value(3), QStringLiteral("(TX) DATA"));
    QVERIFY(!printer->plainText().contains(QStringLiteral("ASCII")));
}

void TestLog::recordColours()
{
    emit resolver->dataSend("tx", QStringLiteral("sent"), PiResolver::Ascii);
    emit resolver->dataReceived("rx", QStringLiteral("got"), PiResolver::Ascii);
    // Owner lines are black whichever way the data went. Sent records draw the label and data
    // green and the resolve line blue; received ones draw the label red and the resolve line dark
    // magenta.
    QCOMPARE(colourOfLine(QStringLiteral("Owner: DanteBox")), QColor(Qt::black));
    QCOMPARE(colourOfLine(QStringLiteral("sent:")), QColor(QStringLiteral("green")));
    QCOMPARE(colourOfLine(QStringLiteral("ASCII: tx")), QColor(QStringLiteral("green")));
    QCOMPARE(colourOfLine(QStringLiteral("(TX) TX")), QColor(Qt::blue));
    QCOMPARE(colourOfLine(QStringLiteral("got:")), QColor(Qt::red));
    QCOMPARE(colourOfLine(QStringLiteral("(RX) RX")), QColor(Qt::darkMagenta));
}

void TestLog::hexBlockInLinesOf16()
{
    QByteArray data;
    // Bytes 0 to 15 give F0 to FF. From byte 16 on, 0x10 is taken off per full 16, so bytes 16 to
    // 31 give E0 to EF and bytes 32 to 39 give D0 to D7: three lines of 16, 16 and 8 bytes.
    for (int i = 0; i < 40; ++i)
        data.append(char(0xF0 + i % 16 - (i < 16 ? 0 : 0x10 * (i / 16))));
    emit resolver->dataSend(data, QString(), PiResolver::Hex);
    const QStringList l = lines();
    int first = -1;
    // The search stops at the first match, which must lie past index 0 because the time stamp
    // comes first.
    for (int i = 0; i < l.size() && first < 0; ++i) {
        if (l[i].startsWith(QLatin1String("F0 F1 ")))
            first = i;
    }
    QVERIFY(first > 0);
    QCOMPARE(l.value(first), QStringLiteral("F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF "));
    QCOMPARE(l.value(first + 1), QStringLiteral("E0 E1 E2 E3 E4 E5 E6 E7 E8 E9 EA EB EC ED EE EF "));
    QCOMPARE(l.value(first + 2), QStringLiteral("D0 D1 D2 D3 D4 D5 D6 D7 "));
    QVERIFY(!printer->plainText().contains(QStringLiteral("ASCII")));

    // Exactly 16 bytes: one line, no empty one after it.
    printer->clear();
    // Each byte is two upper-case hex digits and a space, trailing space included. Exactly 16
    // bytes fill one line with no empty line after it, and an empty array adds nothing.
    printer->appendHex(QByteArray(16, '\x0a'), Qt::black);
    QCOMPARE(printer->plainText(), QStringLiteral("0A 0A 0A 0A 0A 0A 0A 0A 0A 0A 0A 0A 0A 0A 0A 0A "));
    printer->appendHex(QByteArray(), Qt::black);
    QCOMPARE(lines().size(), 1);
}

void TestLog::soloButtons()
{
    box("checkBox_message")->setChecked(false);
    // A solo button checks its own row box and unchecks the other four. A second click leaves the
    // same state rather than toggling back.
    QTest::mouseClick(button("pushButton_hex"), Qt::LeftButton);
    for (const char* name : kRowBoxes)
        QCOMPARE(box(name)->isChecked(), qstrcmp(name, "checkBox_hex") == 0);
    QTest::mouseClick(button("pushButton_hex"), Qt::LeftButton);
    for (const char* name : kRowBoxes)
        QCOMPARE(box(name)->isChecked(), qstrcmp(name, "checkBox_hex") == 0);
    QTest::mouseClick(button("pushButton_resolve"), Qt::LeftButton);
    for (const char* name : kRowBoxes)
        QCOMPARE(box(name)->isChecked(), qstrcmp(name, "checkBox_resolve") == 0);
    // The message boxes are not touched.
    QVERIFY(!box("checkBox_message")->isChecked());
    QVERIFY(box("checkBox_warming")->isChecked());
    QVERIFY(box("checkBox_error")->isChecked());

    // Only the chosen part is shown, besides the time.
    emit resolver->dataSend("x", QStringLiteral("label"), PiResolver::DataType(PiResolver::Hex | PiResolver::Ascii));
    QVERIFY(lines().contains(QStringLiteral("(TX) X")));
    QVERIFY(!printer->plainText().contains(QStringLiteral("label:")));
    QVERIFY(!printer->plainText().contains(QStringLiteral("Owner:")));
    QVERIFY(!printer->plainText().contains(QStringLiteral("ASCII:")));
}

void TestLog::resolveUncheckedHidesResolverLines()
{
    // Unchecking resolve drops the TX and RX lines of later records but keeps their ASCII lines.
    box("checkBox_resolve")->setChecked(false);
    emit resolver->dataSend("a", QStringLiteral("l"), PiResolver::Ascii);
    emit resolver->dataReceived("b", QStringLiteral("l"), PiResolver::Ascii);
    QVERIFY(!printer->plainText().contains(QStringLiteral("(TX)")));
    QVERIFY(!printer->plainText().contains(QStringLiteral("(RX)")));
    QVERIFY(lines().contains(QStringLiteral("ASCII: a")));
    QVERIFY(lines().contains(QStringLiteral("ASCII: b")));

    // Changing a box affects later records only.
    box("checkBox_resolve")->setChecked(true);
    // Re-checking the box does not redraw the records already shown.
    QVERIFY(!printer->plainText().contains(QStringLiteral("(TX)")));
    emit resolver->dataSend("c", QStringLiteral("l"), PiResolver::Ascii);
    QVERIFY(lines().contains(QStringLiteral("(TX) C")));
}

void TestLog::emptyLabelAndOwnerAddNoLine()
{
    // An owner and a label that are both empty add no "Owner:" or label line, so the ASCII line
    // follows the time stamp directly. No line may end in a colon, as a label line would.
    PiResolver anonymous{QString()};
    printer->addResolver(&anonymous);
    emit anonymous.dataSend("abc", QString(), PiResolver::Ascii);
    const QStringList l = lines();
    QCOMPARE(l.value(1), QStringLiteral("ASCII: abc"));
    QCOMPARE(l.value(2), QStringLiteral("(TX) ???"));
    QVERIFY(!printer->plainText().contains(QStringLiteral("Owner:")));
    QVERIFY(!printer->plainText().contains(QStringLiteral(":\n")));

    // Empty data shows no ASCII line.
    printer->clear();
    // The value 3 is Hex and Ascii together, yet with no bytes the ASCII line is left out.
    emit anonymous.dataSend(QByteArray(), QStringLiteral("l"), PiResolver::DataType(3));
    QVERIFY(!printer->plainText().contains(QStringLiteral("ASCII")));
}

void TestLog::markupShownLiterally()
{
    // Tags, an entity, an image and a link in the label, and tags in the data, must all appear
    // exactly as typed.
    const QString name = QStringLiteral("<b>Box</b> &amp; <img src=\"x.png\"><a href=\"http://x\">y</a>");
    emit resolver->dataReceived("<i>frame</i>", name + QStringLiteral(" Brenmoor"), PiResolver::Ascii);
    const QStringList l = lines();
    QVERIFY(l.contains(name + QStringLiteral(" Brenmoor:")));
    QVERIFY(l.contains(QStringLiteral("ASCII: <i>frame</i>")));
    // The resolver upper-cases the data, tags included, which shows it rendered the raw bytes and
    // not markup.
    QVERIFY(l.contains(QStringLiteral("(RX) <I>FRAME</I>")));

    // Nothing became markup: no bold, italic, image or anchor in the document.
    QTextDocument* doc = printer->findChild<QTextEdit*>("textEdit")->document();
    // Walks every fragment of every block to prove that no character took an image, anchor, bold
    // or italic format.
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat f = it.fragment().charFormat();
            QVERIFY(!f.isImageFormat());
            QVERIFY(!f.isAnchor());
            QVERIFY(f.fontWeight() <= QFont::Normal);
            QVERIFY(!f.fontItalic());
        }
    }
    // In the HTML form the text is escaped once more, so the literal "&amp;" in the label becomes
    // "&amp;amp;".
    QVERIFY(printer->html().contains(QStringLiteral("&lt;b&gt;Box&lt;/b&gt; &amp;amp;")));

    printer->clear();
    // Message text is shown literally as well.
    emit resolver->message(QStringLiteral("<b>loud</b>"), PiResolver::Error);
    QCOMPARE(printer->plainText(), QStringLiteral("ERROR: <b>loud</b>"));
}

void TestLog::messages_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QColor>("colour");
    // A message line is the type name in capitals, a colon and the text, with no time stamp or
    // blank line, drawn in the row's colour.
    QTest::newRow("message") << 0 << QStringLiteral("MESSAGE: hello") << QColor(Qt::black);
    QTest::newRow("warming") << 1 << QStringLiteral("WARMING: hello") << QColor(Qt::darkMagenta);
    QTest::newRow("error") << 2 << QStringLiteral("ERROR: hello") << QColor(Qt::red);
    // 3 is no enumerator but still a value of the type (its range is 0 to 3); beyond it is undefined.
    QTest::newRow("unknown") << 3 << QString() << QColor();
}

void TestLog::messages()
{
    QFETCH(int, type);
    QFETCH(QString, line);
    QFETCH(QColor, colour);
    // Casting 3 stays within the type's range, and that row expects no line to be written.
    emit resolver->message(QStringLiteral("hello"), PiResolver::MassageType(type));
    // No time stamp and no blank line around a message.
    QCOMPARE(printer->plainText(), line);
    if (!line.isEmpty())
        QCOMPARE(colourOfLine(line), colour);
}

void TestLog::messageFilters()
{
    // Only the warning is dropped; the other two appear in the order they were emitted.
    box("checkBox_warming")->setChecked(false);
    emit resolver->message(QStringLiteral("w"), PiResolver::Warming);
    emit resolver->message(QStringLiteral("e"), PiResolver::Error);
    emit resolver->message(QStringLiteral("m"), PiResolver::Message);
    QCOMPARE(lines(), QStringList({"ERROR: e", "MESSAGE: m"}));
}

void TestLog::clearEmpties()
{
    emit resolver->dataSend("abc", QStringLiteral("l"), PiResolver::Ascii);
    QVERIFY(!printer->plainText().isEmpty());
    // Clear empties the log entirely, so the next entry starts on the first line with nothing
    // before it.
    QTest::mouseClick(button("pushButton_clear"), Qt::LeftButton);
    QVERIFY(printer->plainText().isEmpty());
    emit resolver->message(QStringLiteral("after"), PiResolver::Message);
    QCOMPARE(printer->plainText(), QStringLiteral("MESSAGE: after"));
}

void TestLog::blockLimit()
{
    for (int i = 0; i < 700; ++i)
        printer->appendLine(QStringLiteral("line %1").arg(i), Qt::black);
    QTextDocument* doc = printer->findChild<QTextEdit*>("textEdit")->document();
    QCOMPARE(doc->blockCount(), 500);
    QCOMPARE(doc->lastBlock().text(), QStringLiteral("line 699"));
    QCOMPARE(doc->firstBlock().text(), QStringLiteral("line 200"));
}

void TestLog::removeResolverStopsRecords()
{
    // Removing the resolver disconnects both its data and its message signals; adding it back
    // reconnects them.
    printer->removeResolver(resolver);
    emit resolver->dataSend("abc", QStringLiteral("l"), PiResolver::Ascii);
    emit resolver->message(QStringLiteral("m"), PiResolver::Message);
    QVERIFY(printer->plainText().isEmpty());
    printer->addResolver(resolver);
    emit resolver->message(QStringLiteral("m"), PiResolver::Message);
    QCOMPARE(printer->plainText(), QStringLiteral("MESSAGE: m"));
}

void TestLog::queuedFromAnotherThread()
{
    printer->removeResolver(resolver);
    // With queued delivery, signals from the worker are posted to the printer's thread and shown
    // only when its event loop runs.
    printer->addResolver(resolver, Qt::QueuedConnection);
    std::thread worker([this] {
        emit resolver->dataReceived(QByteArray("\x01\x02", 2), QStringLiteral("worker"), PiResolver::Hex);
        emit resolver->message(QStringLiteral("from worker"), PiResolver::Warming);
    });
    // After join the emits are done but not yet delivered, hence the empty log. QTRY_VERIFY spins
    // the event loop until the message arrives, and by then the data record, emitted first, has
    // arrived too.
    worker.join();
    QVERIFY(printer->plainText().isEmpty());
    QTRY_VERIFY(lines().contains(QStringLiteral("WARMING: from worker")));
    QVERIFY(lines().contains(QStringLiteral("worker:")));
    QVERIFY(lines().contains(QStringLiteral("01 02 ")));
    QVERIFY(lines().contains(QStringLiteral("Owner: DanteBox")));
}

void TestLog::saveKeepsChinese()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("log.html"));
    QString caption, start, filter;
    int mode = -1;
    // The hook records the mode, caption, start folder and filter that saving asks with, and
    // returns the path to write.
    PiFileDialog::setHook([&](PiFileDialog::Mode m, const QString& c, const QString& d, const QString& f) {
        mode = m;
        caption = c;
        start = d;
        filter = f;
        return file;
    });
    const QString chinese = QStringLiteral("错误: 指令格式出错或校验出错.");
    emit resolver->message(chinese, PiResolver::Error);
    emit resolver->dataSend("abc", QStringLiteral("<b>名字</b>"), PiResolver::Ascii);
    {
        // An older, longer file is replaced, not overwritten in part.
        QFile old(file);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(100000, 'x'));
    }
    QTest::mouseClick(button("pushButton_save"), Qt::LeftButton);
    QCOMPARE(mode, int(PiFileDialog::Save));
    QCOMPARE(caption, QStringLiteral("Save Log File"));
    QCOMPARE(start, QStringLiteral("."));
    QCOMPARE(filter, QStringLiteral("Log File(*.html)"));

    QFile saved(file);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QByteArray bytes = saved.readAll();
    // None of the old bytes remain, so the file was truncated before the log was written.
    QVERIFY(!bytes.contains("xxxxxxxxxx"));
    // The file declares UTF-8, the Chinese text survives, and the label's markup is escaped.
    QVERIFY(bytes.contains("charset=utf-8"));
    const QString html = QString::fromUtf8(bytes);
    QVERIFY(html.contains(QStringLiteral("ERROR: ") + chinese));
    QVERIFY(html.contains(QStringLiteral("&lt;b&gt;名字&lt;/b&gt;:")));

    // The file reads back to the same text.
    QTextDocument back;
    // Parsing the saved HTML gives back the log's plain text exactly.
    back.setHtml(html);
    QCOMPARE(back.toPlainText(), printer->plainText());
}

void TestLog::saveCancelledOrUnwritable()
{
    QTemporaryDir dir;
    int asked = 0;
    // An empty path counts as a cancel: the hook is asked once and no file appears in the folder.
    PiFileDialog::setHook([&](PiFileDialog::Mode, const QString&, const QString&, const QString&) {
        ++asked;
        return QString();
    });
    emit resolver->message(QStringLiteral("m"), PiResolver::Message);
    QTest::mouseClick(button("pushButton_save"), Qt::LeftButton);
    QCOMPARE(asked, 1);
    QVERIFY(QDir(dir.path()).entryList(QDir::Files).isEmpty());

    const QString inMissingDir = dir.filePath(QStringLiteral("no/such/dir/log.html"));
    // saveTo reports failure for a path whose folder does not exist, and the button leaves no file
    // there. It still succeeds for a path in an existing folder.
    QVERIFY(!printer->saveTo(inMissingDir));
    PiFileDialog::setHook([&](PiFileDialog::Mode, const QString&, const QString&, const QString&) {
        return inMissingDir;
    });
    QTest::mouseClick(button("pushButton_save"), Qt::LeftButton);
    QVERIFY(!QFile::exists(inMissingDir));
    QVERIFY(printer->saveTo(dir.filePath(QStringLiteral("ok.html"))));
}

void TestLog::cancelledDialogLeavesNothing()
{
    // The real dialog, started in an empty folder: cancelling it leaves no file, no dialog and
    // the log as it was. It belongs to the log, which stays on top of other windows and would
    // hide a dialog of its own.
    QTemporaryDir dir;
    emit resolver->message(QStringLiteral("kept"), PiResolver::Message);
    const QString before = printer->plainText();
    const QString home = QDir::currentPath();
    // A file written on cancel would appear in this empty folder; the old current folder is
    // restored afterwards.
    QVERIFY(QDir::setCurrent(dir.path()));
    printer->show();
    QString caption;
    QWidget* parent = nullptr;
    QTimer poll;
    // The click runs the modal dialog in a nested event loop, so this timer keeps firing inside
    // it. Every 10 ms it looks for a visible file dialog, records its title and parent, and
    // rejects it.
    connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        caption = dialog->windowTitle();
        parent = dialog->parentWidget();
        dialog->reject();
    });
    poll.start(10);
    QTest::mouseClick(button("pushButton_save"), Qt::LeftButton);
    poll.stop();
    QVERIFY(QDir::setCurrent(home));
    QCOMPARE(caption, QStringLiteral("Save Log File"));
    QCOMPARE(parent, static_cast<QWidget*>(printer));
    // After the reject, no file dialog remains among the top-level widgets.
    for (QWidget* w : QApplication::topLevelWidgets())
        QVERIFY(!qobject_cast<QFileDialog*>(w));
    // Hidden files count too, so nothing at all may have been written.
    QVERIFY(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
    QCOMPARE(printer->plainText(), before);
}

void TestLog::soloButtonsHaveIconsAndTips()
{
    const struct {
        const char* button;
        const char* part;
        const char* icon;
    } rows[] = {{"pushButton_name", "Name", "name"},
                {"pushButton_label", "Label", "label"},
                {"pushButton_hex", "HEX", "hex"},
                {"pushButton_ascii", "ASCII", "ascii"},
                {"pushButton_resolve", "Resolve", "resolve"}};
    // The raw bytes of each 16 by 16 picture go into a set, so identical icons would collapse into
    // one entry.
    QSet<QByteArray> distinct;
    for (const auto& row : rows) {
        QPushButton* b = button(row.button);
        QVERIFY2(!b->icon().isNull(), row.button);
        QVERIFY2(b->toolTip().contains(QLatin1String(row.part)), qPrintable(b->toolTip()));
        // Converting to one pixel format first makes equal pictures give equal bytes.
        const QImage img = b->icon().pixmap(QSize(16, 16)).toImage().convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(img.size(), QSize(16, 16));
        distinct.insert(QByteArray(reinterpret_cast<const char*>(img.constBits()), int(img.sizeInBytes())));
        // Drawn for high-density screens too.
        const QString dense = QStringLiteral(":/Trellis/Inspect/Icons/solo-%1@2x.png").arg(QLatin1String(row.icon));
        QCOMPARE(QImage(dense).size(), QSize(32, 32));
    }
    // Each button its own picture.
    QCOMPARE(distinct.size(), 5);
}

// The widgets need a full QApplication, which QTEST_MAIN builds.
QTEST_MAIN(TestLog)
#include "test_log.moc"
