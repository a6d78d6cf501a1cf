#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>

#include <chrono>
#include <optional>

struct RunStatistics;

// Who was measured and how, for the summary's and the plot's titles.
struct RunHeading
{
    QHostAddress address;
    quint16 port;
    int waitMs;
    int replyTimeoutMs = 0;
    QString scheduling; // what the measuring thread obtained, for a person
    quint64 warmupCycles = 0; // run first, counted nowhere
    std::optional<QDateTime> start; // the first counted cycle's, on the wall clock
};

// One line: the instrument, the wait, the cycles and their pace, the lost
// cycles and the late replies.
QByteArray runTitle(const RunHeading &heading, const RunStatistics &stats,
                    std::chrono::nanoseconds elapsed);

// One line: the start on the wall clock with its zone, the reply time-out,
// the scheduling obtained and the warm-up cycles left out.
QByteArray runConditions(const RunHeading &heading);

// The table printed at the end: count, lost, then min, p50, p90, p99,
// p99.9, max and mean of the cycle time, the run time and the wait error, in
// milliseconds with microseconds kept.
QByteArray summaryTable(const RunHeading &heading, const RunStatistics &stats,
                        std::chrono::nanoseconds elapsed);

// The line shown on a terminal while it runs: cycles, cycles a second, p50
// and p99 of the cycle time so far, lost, late.
QByteArray progressLine(const RunStatistics &stats, std::chrono::nanoseconds elapsed);
