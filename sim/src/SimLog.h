// The simulator's log: one line per event on standard error, with the time of day.
#pragma once

#include <QString>

namespace sim {
void simLog(const QString& text);
// Off in tests that only want failures.
void setSimLogEnabled(bool on);
}  // namespace sim
