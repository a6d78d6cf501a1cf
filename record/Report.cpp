/*
 * Formats a run's statistics as text for a person: a title line, a conditions line, the table
 * printed at the end, and the one-line progress shown while it runs. summaryTable is built from
 * the other two lines, and every pace figure goes through perSecond, so a zero elapsed time prints
 * as 0.0 a second instead of dividing by zero.
 */
#include "Report.h"

#include "CycleCsv.h"
#include "RunRecord.h"
#include "RunStatistics.h"

using namespace std::chrono;

namespace {

double perSecond(quint64 count, nanoseconds elapsed)
{
    // For example, 500 cycles in 2 000 000 000 ns gives 250.0; an elapsed time of zero or less
    // gives 0.0.
    return elapsed.count() > 0 ? count * 1e9 / double(elapsed.count()) : 0.0;
}

// "1 cycle", "2 cycles".
QString counted(quint64 count, const char *noun)
{
    // Only a count of exactly 1 is singular, so 0 reads "0 cycles".
    return QStringLiteral("%1 %2%3").arg(count).arg(QLatin1String(noun)).arg(count == 1 ? "" : "s");
}

QByteArray column(const QByteArray &text, int width = 11)
{
    // rightJustified does not truncate by default, so text wider than the column widens its row
    // and pushes the later columns right.
    return text.rightJustified(width);
}

} // namespace

QByteArray runTitle(const RunHeading &heading, const RunStatistics &stats, nanoseconds elapsed)
{
    // The elapsed time is shown in seconds to one decimal: 12 345 000 000 ns prints as "12.3".
    return QStringLiteral("%1 port %2, wait %3 ms: %4 in %5 s (%6 a second), %7 lost, %8 late")
        .arg(heading.address.toString())
        .arg(heading.port)
        .arg(heading.waitMs)
        .arg(counted(stats.cycles, "cycle"))
        .arg(elapsed.count() / 1e9, 0, 'f', 1)
        .arg(perSecond(stats.cycles, elapsed), 0, 'f', 1)
        .arg(stats.lost)
        .arg(stats.late)
        .toUtf8();
}

QByteArray runConditions(const RunHeading &heading)
{
    // Without a wall-clock start the line begins with the reply time-out.
    QString line = heading.start ? QStringLiteral("started %1, ").arg(wallClockText(*heading.start))
                                 : QString();
    line += QStringLiteral("reply time-out %1 ms, scheduling: %2")
                .arg(heading.replyTimeoutMs)
                .arg(heading.scheduling);
    if (heading.warmupCycles)
        line += QStringLiteral(", %1 of warm-up not counted")
                    .arg(counted(heading.warmupCycles, "cycle"));
    return line.toUtf8();
}

QByteArray summaryTable(const RunHeading &heading, const RunStatistics &stats, nanoseconds elapsed)
{
    QByteArray out = runTitle(heading, stats, elapsed) + '\n' + runConditions(heading) + "\n\n";
    // Their order matches the p50 to p99.9 header columns that follow min.
    static const double percentiles[] = {50, 90, 99, 99.9};
    out += column("(ms)", 16) + column("count") + column("min") + column("p50") + column("p90")
        + column("p99") + column("p99.9") + column("max") + column("mean") + '\n';
    const std::pair<const char *, const LatencyHistogram *> rows[] = {
        {"cycle time", &stats.cycleTime},
        {"run time", &stats.runTime},
        {"wait error", &stats.waitError},
    };
    for (const auto &[name, histogram] : rows) {
        out += QByteArray(name).leftJustified(16) + column(QByteArray::number(histogram->count()));
        // An empty histogram gets its count of 0 and a single "-", and min, the percentiles, max
        // and mean are never asked of it.
        if (!histogram->count()) {
            out += column("-") + '\n';
            continue;
        }
        out += column(millisecondsText(histogram->min()));
        for (const double p : percentiles)
            out += column(millisecondsText(histogram->percentile(p)));
        out += column(millisecondsText(histogram->max()))
            + column(millisecondsText(histogram->mean())) + '\n';
    }
    return out;
}

QByteArray progressLine(const RunStatistics &stats, nanoseconds elapsed)
{
    QByteArray line = counted(stats.cycles, "cycle").toUtf8() + "  "
        + QByteArray::number(perSecond(stats.cycles, elapsed), 'f', 1) + "/s";
    // The percentiles are shown only once a cycle time has been counted.
    if (stats.cycleTime.count())
        line += "  cycle p50 " + millisecondsText(stats.cycleTime.percentile(50)) + " p99 "
            + millisecondsText(stats.cycleTime.percentile(99)) + " ms";
    return line + "  lost " + QByteArray::number(stats.lost) + "  late "
        + QByteArray::number(stats.late);
}
