/*
 * Log window that turns the signals of attached PiResolver objects into coloured lines of a
 * QTextEdit. Each sent or received block becomes a record: a timestamp, then the owner, label, hex
 * dump, ASCII text and decoded text as their check boxes allow, then an empty line. appendLine is
 * the single path into the document, and it keeps the view following the end only when the view
 * was already there. The solo buttons leave a single record part checked, and Save writes the log
 * as UTF-8 HTML.
 */
#include "PiInfoPrinter.h"
#include "ui_PiInfoPrinter.h"

#include <QFile>
#include <QIcon>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTime>

#include "PiFileDialog.h"

// The button icons live in this library; a static library must register them itself.
static void initInspectResources()
{
    // Q_INIT_RESOURCE must be called outside any namespace, which is why this is a free function.
    Q_INIT_RESOURCE(Inspect);
}

namespace {
// The document drops its oldest blocks beyond this count, and each line is one block, so memory
// stays bounded.
const int kMaxBlocks = 500;
// Qt's named colour "green" (#008000); the bright Qt::green is unreadable on white.
const QColor kSentColour(QStringLiteral("green"));
} // namespace

PiInfoPrinter::PiInfoPrinter(const char* objectNameText, QWidget* parent)
    : XWidget(objectNameText, parent, globalPaMapRef),
      ui(new Ui::PiInfoPrinter),
      lastColour(Qt::black)
{
    initInspectResources();
    ui->setupUi(this);
    setWindowTitle(tr("Pi Info Printer"));
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    resize(756, 793);
    ui->textEdit->document()->setMaximumBlockCount(kMaxBlocks);
    ui->textEdit->setAccessibleName(tr("Message log"));

    connect(ui->pushButton_clear, &QPushButton::clicked, this, &PiInfoPrinter::pushButton_clear_onClicked);
    connect(ui->pushButton_save, &QPushButton::clicked, this, &PiInfoPrinter::pushButton_save_onClicked);
    const struct {
        QPushButton* button;
        QCheckBox* box;
        const char* icon;
    } rows[] = {
        {ui->pushButton_name, ui->checkBox_name, "name"},
        {ui->pushButton_label, ui->checkBox_label, "label"},
        {ui->pushButton_hex, ui->checkBox_hex, "hex"},
        {ui->pushButton_ascii, ui->checkBox_ascii, "ascii"},
        {ui->pushButton_resolve, ui->checkBox_resolve, "resolve"},
    };
    for (const auto& row : rows) {
        QCheckBox* box = row.box;
        // box is captured per row, so each button solos its own check box.
        connect(row.button, &QPushButton::clicked, this, [this, box] { solo(box); });
        // The icon comes from the registered resources: "name" gives
        // ":/Trellis/Inspect/Icons/solo-name.png".
        row.button->setIcon(QIcon(QStringLiteral(":/Trellis/Inspect/Icons/solo-%1.png").arg(QLatin1String(row.icon))));
        row.button->setIconSize(QSize(16, 16));
        row.button->setToolTip(tr("Only \"%1\": new records show this part alone").arg(box->text()));
        row.button->setAccessibleName(tr("Only %1").arg(box->text()));
    }
}

PiInfoPrinter::~PiInfoPrinter() = default;

void PiInfoPrinter::addResolver(PiResolver* resolver, Qt::ConnectionType type)
{
    if (!resolver)
        return;
    // type lets the caller pick, for example, a queued connection when the resolver emits from
    // another thread.
    connect(resolver, &PiResolver::dataSend, this, &PiInfoPrinter::onDataSend, type);
    connect(resolver, &PiResolver::dataReceived, this, &PiInfoPrinter::onDataReceived, type);
    connect(resolver, &PiResolver::message, this, &PiInfoPrinter::onMessage, type);
}

void PiInfoPrinter::removeResolver(PiResolver* resolver)
{
    if (!resolver)
        return;
    // Disconnects exactly the three connections that addResolver made.
    disconnect(resolver, &PiResolver::dataSend, this, &PiInfoPrinter::onDataSend);
    disconnect(resolver, &PiResolver::dataReceived, this, &PiInfoPrinter::onDataReceived);
    disconnect(resolver, &PiResolver::message, this, &PiInfoPrinter::onMessage);
}

void PiInfoPrinter::appendLine(const QString& text, const QColor& colour)
{
    QTextDocument* doc = ui->textEdit->document();
    QScrollBar* bar = ui->textEdit->verticalScrollBar();
    // Read before inserting: the view scrolls on only if the user was already at the bottom, so
    // reading older lines is not disturbed.
    const bool atEnd = bar->value() == bar->maximum();

    QTextCursor cursor(doc);
    cursor.movePosition(QTextCursor::End);
    QTextCharFormat format;
    format.setForeground(colour);
    // The first line goes into the document's empty first block; every later line starts a new
    // block.
    if (!doc->isEmpty())
        cursor.insertBlock(QTextBlockFormat(), format);
    // Plain insertion: nothing in the text is read as markup. CR LF ends one line, not two, and
    // the line end that closes a frame adds no empty line (a text of line ends alone gives one).
    QString plain = text;
    plain.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    while (plain.endsWith(QLatin1Char('\n')) || plain.endsWith(QLatin1Char('\r')))
        plain.chop(1);
    cursor.insertText(plain, format);
    lastColour = colour;
    // Text typed into the edit continues in the last colour.
    ui->textEdit->setTextColor(colour);

    if (atEnd)
        bar->setValue(bar->maximum());
}

void PiInfoPrinter::appendHex(const QByteArray& bytes, const QColor& colour)
{
    if (bytes.isEmpty())
        return;
    QString dump;
    // Three characters per byte, plus one line end per 16 bytes.
    dump.reserve(bytes.size() * 3 + bytes.size() / 16);
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < bytes.size(); ++i) {
        // 16 bytes per line, with the line end coming before bytes 16, 32 and so on.
        if (i > 0 && i % 16 == 0)
            dump += QLatin1Char('\n');
        const auto byte = static_cast<unsigned char>(bytes.at(i));
        // High nibble, then low nibble: byte 0x3C gives "3C ".
        dump += QLatin1Char(digits[byte >> 4]);
        dump += QLatin1Char(digits[byte & 0x0F]);
        dump += QLatin1Char(' ');
    }
    appendLine(dump, colour);
}

void PiInfoPrinter::appendRecord(const QByteArray& bytes, const QString& label, PiResolver::DataType type,
                                 bool received)
{
    // Null when this is called other than through a resolver's signal; the owner and decoded text
    // are then left out.
    auto* resolver = qobject_cast<PiResolver*>(sender());
    // Received blocks are red and sent ones green; decoded text is dark magenta or blue.
    const QColor c = received ? QColor(Qt::red) : kSentColour;
    const QColor r = received ? QColor(Qt::darkMagenta) : QColor(Qt::blue);

    appendLine(QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz")), Qt::black);
    if (ui->checkBox_name->isChecked() && resolver && !resolver->getOwner().isEmpty())
        appendLine(QStringLiteral("Owner: ") + resolver->getOwner(), Qt::black);
    if (ui->checkBox_label->isChecked() && !label.isEmpty())
        appendLine(label + QLatin1Char(':'), c);
    // A part shows only if the block's type asks for it and its box is checked.
    if ((type & PiResolver::Hex) && ui->checkBox_hex->isChecked())
        appendHex(bytes, c);
    if ((type & PiResolver::Ascii) && ui->checkBox_ascii->isChecked() && !bytes.isEmpty())
        appendLine(QStringLiteral("ASCII: ") + QString::fromLocal8Bit(bytes), c);
    if (ui->checkBox_resolve->isChecked() && resolver) {
        const QString t = resolver->resolve(bytes, received);
        if (!t.isEmpty())
            appendLine(t, r);
    }
    // "\n" is chopped down to an empty line, which separates the records.
    appendLine(QStringLiteral("\n"), lastColour);
}

void PiInfoPrinter::onDataSend(QByteArray arr, QString label, PiResolver::DataType type)
{
    appendRecord(arr, label, type, false);
}

void PiInfoPrinter::onDataReceived(QByteArray arr, QString label, PiResolver::DataType type)
{
    appendRecord(arr, label, type, true);
}

void PiInfoPrinter::onMessage(QString msg, PiResolver::MassageType type)
{
    // Each message kind has its own check box, and an unchecked box drops the message.
    switch (type) {
    case PiResolver::Message:
        if (ui->checkBox_message->isChecked())
            appendLine(QStringLiteral("MESSAGE: ") + msg, Qt::black);
        break;
    case PiResolver::Warming:
        if (ui->checkBox_warming->isChecked())
            appendLine(QStringLiteral("WARMING: ") + msg, Qt::darkMagenta);
        break;
    case PiResolver::Error:
        if (ui->checkBox_error->isChecked())
            appendLine(QStringLiteral("ERROR: ") + msg, Qt::red);
        break;
    }
}

void PiInfoPrinter::clear()
{
    ui->textEdit->clear();
}

void PiInfoPrinter::pushButton_clear_onClicked()
{
    clear();
}

QString PiInfoPrinter::plainText() const
{
    return ui->textEdit->toPlainText();
}

QString PiInfoPrinter::html() const
{
    // Declares the charset, so that the UTF-8 file reads back with its Chinese texts intact.
    return ui->textEdit->document()->toHtml(QByteArrayLiteral("utf-8"));
}

bool PiInfoPrinter::saveTo(const QString& fileName) const
{
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray bytes = html().toUtf8();
    // A short write counts as a failure.
    const bool ok = file.write(bytes) == bytes.size();
    file.close();
    return ok;
}

void PiInfoPrinter::pushButton_save_onClicked()
{
    const QString fileName = PiFileDialog::getSaveFileName(this, tr("Save Log File"), QStringLiteral("."),
                                                           tr("Log File(*.html)"));
    if (fileName.isEmpty())
        return;
    saveTo(fileName);
}

void PiInfoPrinter::solo(const QCheckBox* row)
{
    // Only the five record-part boxes are touched; the message, warming and error boxes keep their
    // state.
    for (QCheckBox* box : {ui->checkBox_name, ui->checkBox_label, ui->checkBox_hex, ui->checkBox_ascii,
                           ui->checkBox_resolve})
        box->setChecked(box == row);
}
