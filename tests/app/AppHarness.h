// Helpers for the end-to-end tests of the whole program: Korvel started as main() starts it,
// the simulator's control channel, and a few looks into the main window.
#ifndef KORVEL_TESTS_APP_HARNESS_H
#define KORVEL_TESTS_APP_HARNESS_H

#include <QAbstractItemModel>
#include <QDialog>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QTableWidget>
#include <QTest>

#include <functional>
#include <memory>

#include "KorvelEx.h"
#include "PaMap.h"
#include "XFrame.h"

namespace apptest {

// Korvel as main() builds it: the main window inside its frame, shown.
struct Korvel
{
    KorvelEx* window = nullptr;
    std::unique_ptr<XFrame> frame;

    void start()
    {
        window = new KorvelEx("KorvelEx", nullptr, globalPaMapRef);
        frame.reset(new XFrame(window, 0x70, nullptr));
        frame->show();
    }
    void stop()
    {
        frame.reset();
        window = nullptr;
    }
    QTableWidget* table() const { return window->findChild<QTableWidget*>("tableWidget_devList"); }
    QString errorText() const { return window->findChild<QLabel*>("label_error")->text(); }
    QString cell(int row, int column) const
    {
        QTableWidgetItem* item = table()->item(row, column);
        return item ? item->text() : QString();
    }
    int rowOf(const QString& name) const
    {
        for (int r = 0; r < table()->rowCount(); ++r)
            if (cell(r, 0) == name)
                return r;
        return -1;
    }
    QStringList names() const
    {
        QStringList out;
        for (int r = 0; r < table()->rowCount(); ++r)
            out << cell(r, 0);
        return out;
    }
    QDialog* boxWindow() const { return window->findChild<QDialog*>("DanteBox"); }
    // The box window once it is shown (it runs modally: call this from a timer); null when it
    // is not shown within `ms`.
    QDialog* shownBoxWindow(int ms) const;
};

inline bool waitUntil(const std::function<bool()>& done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QTest::qWait(20);
    }
    return true;
}

inline QDialog* Korvel::shownBoxWindow(int ms) const
{
    QDialog* d = nullptr;
    return waitUntil([&] { return (d = boxWindow()) && d->isVisible(); }, ms) ? d : nullptr;
}

// Waits for a state of the device list. An address answer that comes later than the resolver's
// 500 ms leaves its cell empty until the next rebuild, which a loaded machine can need. Every
// rebuild starts the address look-ups from the top again, so one is asked for only once the
// table has not changed for a while: the look-ups of a long list are never cut short.
inline bool waitForList(KorvelEx* window, const std::function<bool()>& done, int ms)
{
    QAbstractItemModel* model = window->findChild<QTableWidget*>("tableWidget_devList")->model();
    QElapsedTimer sinceChange;
    sinceChange.start();
    const auto changed = [&] { sinceChange.restart(); };
    QList<QMetaObject::Connection> watches{
        QObject::connect(model, &QAbstractItemModel::dataChanged, changed),
        QObject::connect(model, &QAbstractItemModel::headerDataChanged, changed),
        QObject::connect(model, &QAbstractItemModel::rowsInserted, changed),
        QObject::connect(model, &QAbstractItemModel::rowsRemoved, changed),
        QObject::connect(model, &QAbstractItemModel::modelReset, changed)};
    QElapsedTimer t;
    t.start();
    bool ok = true;
    while (!done()) {
        if (t.elapsed() > ms) {
            ok = false;
            break;
        }
        if (sinceChange.elapsed() > 4000) {
            changed();
            QMetaObject::invokeMethod(window, "onInfoReceived");
        }
        QTest::qWait(20);
    }
    for (const QMetaObject::Connection& c : watches)
        QObject::disconnect(c);
    return ok;
}

// Returns once every event posted before the call has been handled: a queued call placed
// behind them has run.
inline bool drainEvents(QObject* context)
{
    auto ran = std::make_shared<bool>(false);
    QMetaObject::invokeMethod(context, [ran] { *ran = true; }, Qt::QueuedConnection);
    return waitUntil([ran] { return *ran; }, 30000);
}

// One command to the simulator; its reply ("OK ..." or "ERR ...").
inline QString simCtl(const QStringList& args)
{
    QProcess p;
    p.start(qEnvironmentVariable("KORVEL_SIM_EXE"), QStringList{"ctl"} + args);
    if (!p.waitForFinished(20000))
        return QStringLiteral("ERR no answer");
    return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()).trimmed();
}

inline QJsonObject simShow(const QString& device)
{
    const QString reply = simCtl({"show", device});
    if (!reply.startsWith("OK "))
        return QJsonObject();
    return QJsonDocument::fromJson(reply.mid(3).toUtf8()).object();
}

// A double-click as the system delivers it: press and release, then the double-click.
inline void doubleClickRow(QTableWidget* table, int row)
{
    const QRect cell = table->visualRect(table->model()->index(row, 0));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
}

} // namespace apptest

#endif
