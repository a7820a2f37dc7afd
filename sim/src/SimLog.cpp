/*
 * Writes each log line, stamped with the time of day, to standard error. An atomic flag lets tests
 * switch logging off.
 */
#include "SimLog.h"

#include <QTime>

#include <atomic>
#include <cstdio>

namespace sim {

static std::atomic<bool> g_enabled{true};

void setSimLogEnabled(bool on)
{
    g_enabled = on;
}

void simLog(const QString& text)
{
    if (!g_enabled)
        return;
    // The whole line is built first and written with one fwrite, then flushed so it shows at once.
    const QByteArray line = QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")).toLatin1() +
                            " korvel-sim: " + text.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

}  // namespace sim
