/*
 * Runs one recording. One InstrumentLink socket is shared by an InstrumentRun for each instrument.
 * A 250 ms tick flushes the CSV and redraws progress, and a deadline timer enforces --duration.
 * Construct the Recorder first, then call start(): it binds the port, checks every output file,
 * sends the reset to each instrument, anchors the wall and steady clocks, and arms the runs.
 * Finished cycles then arrive through onCycleEnded, which counts them from a shared origin, writes
 * CSV rows, reports outages and decides when the run ends. finish() acts only once: it stops
 * everything, writes the files, gives each instrument's verdict and the summary, then emits
 * finished with status 0 or 1.
 */
#include "Recorder.h"

#include "CyclePlot.h"
#include "InstrumentLink.h"
#include "InstrumentRun.h"
#include "MeasurementCycle.h"
#include "MetricsExport.h"
#include "Protocol.h"
#include "Terminal.h"
#include "WholeFile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSysInfo>
#include <QTimer>

#include <algorithm>
#include <cstdio>

using namespace std::chrono;

namespace {

constexpr int tickMs = 250;

// All diagnostics go to standard error under the program's name, one line each.
void say(const QString &what)
{
    std::fprintf(stderr, "vantrel-record: %s\n", qUtf8Printable(what));
}

} // namespace

// The link listens on any IPv4 address on the local port, but it is bound only in start().
Recorder::Recorder(const RecordOptions &options, QObject *parent)
    : QObject(parent)
    , m_options(options)
    , m_link(new InstrumentLink(
          {Protocol::instrumentPort, QHostAddress(QHostAddress::AnyIPv4), Protocol::localPort},
          this))
    , m_tick(new QTimer(this))
    , m_deadline(new QTimer(this))
{
    for (int i = 0; i < options.instruments.size(); ++i) {
        // i is the run's index among the remotes. start() passes the same list, in the same order,
        // to setRemotes, and sends to each run by that index.
        auto *run = new InstrumentRun(m_link, i, options.instruments[i], options, this);
        connect(run, &InstrumentRun::cycleEnded, this, &Recorder::onCycleEnded);
        m_runs.append(run);
    }
    m_tick->setInterval(tickMs);
    connect(m_tick, &QTimer::timeout, this, &Recorder::onTick);
    m_deadline->setSingleShot(true);
    m_deadline->setTimerType(Qt::PreciseTimer);
    connect(m_deadline, &QTimer::timeout, this, &Recorder::onDeadline);
    // Progress is shown only when it is not turned off and standard error is a terminal. Otherwise
    // the \r rewrites would only clutter a log.
    m_showProgress = !options.quiet && isTerminal(stderr);
    // m_metrics stays null without --metrics, and each use checks for that.
    if (!options.metricsPath.isEmpty())
        m_metrics = new MetricsExport(options, {m_runs.cbegin(), m_runs.cend()}, this);
}

// Returns false, having said why, when the port cannot be bound, an output file cannot be written,
// or a reset cannot be sent. Nothing is armed then, and finished is not emitted.
bool Recorder::start()
{
    m_link->setRemotes(m_options.instruments);
    switch (m_link->bind()) {
    case InstrumentLink::BindResult::Bound:
        break;
    case InstrumentLink::BindResult::AddressInUse:
        say(QStringLiteral("UDP port %1 is in use: the window or another recorder is running "
                           "on this machine")
                .arg(Protocol::localPort));
        return false;
    case InstrumentLink::BindResult::Failed:
        say(QStringLiteral("cannot bind UDP port %1: %2")
                .arg(Protocol::localPort)
                .arg(m_link->errorString()));
        return false;
    }
    // Only now that the run can start: a refused run leaves every file as
    // it was.
    QString why;
    if (!m_options.plotPath.isEmpty() && !canWriteWhole(m_options.plotPath, why)) {
        say(QStringLiteral("cannot write --plot '%1': %2").arg(m_options.plotPath, why));
        return false;
    }
    if (!m_options.jsonPath.isEmpty() && !canWriteWhole(m_options.jsonPath, why)) {
        say(QStringLiteral("cannot write --json '%1': %2").arg(m_options.jsonPath, why));
        return false;
    }
    if (m_metrics && !m_metrics->start())
        return false;
    if (!m_options.csvPath.isEmpty() && !m_csv.open(m_options.csvPath, why)) {
        say(QStringLiteral("cannot write --csv '%1': %2; the record holds 0 cycles")
                .arg(m_options.csvPath, why));
        return false;
    }
    // The reset goes to every instrument before any run is armed. A failed send to any of them
    // refuses the whole run.
    for (int i = 0; i < m_runs.size(); ++i) {
        if (!m_link->send(i, Protocol::reset)) {
            say(QStringLiteral("cannot send to %1 port %2: %3")
                    .arg(m_runs[i]->where().address.toString())
                    .arg(m_runs[i]->where().port)
                    .arg(m_link->errorString()));
            return false;
        }
    }
    // The two clocks are read back to back, so context() can turn any steady time into a wall time
    // by adding its distance from m_steadyAnchor to m_wallAnchor.
    m_wallAnchor = QDateTime::currentDateTime();
    m_steadyAnchor = steadyNow();
    for (InstrumentRun *run : std::as_const(m_runs))
        run->arm();
    m_tick->start();
    // For example, --duration 2.5 becomes a 2500 ms deadline. onDeadline is called directly so
    // that it starts the timer with the time left.
    if (m_options.durationS > 0) {
        m_deadlineAt = QDeadlineTimer(qint64(m_options.durationS * 1000), Qt::PreciseTimer);
        onDeadline();
    }
    return true;
}

// Each wait is capped at one day. For a three-day run the timer fires after one day and re-arms,
// fires after two days and re-arms, and at the third day, with nothing left, finishes the run.
void Recorder::onDeadline()
{
    // A QTimer reaches about 24 days; a deadline further off is re-armed.
    const qint64 left = m_deadlineAt.remainingTime();
    if (left > 0)
        m_deadline->start(int(std::min<qint64>(left, 86'400'000)));
    else
        finish(0); // the cycle under way is not counted
}

// After the first failure it returns false at once, without saying anything, so the failure is
// reported one time only.
bool Recorder::writeOutRecord()
{
    if (m_recordFailed)
        return false;
    QString why;
    if (m_csv.flush(why))
        return true;
    m_recordFailed = true;
    clearProgress();
    say(QStringLiteral("cannot write --csv '%1': %2; the record holds %3 cycles, and the run "
                       "ends")
            .arg(m_options.csvPath, why)
            .arg(m_csv.rowsWritten()));
    return false;
}

// The time from the start of the first counted cycle to the latest end seen, or zero before any
// cycle is counted.
nanoseconds Recorder::elapsed() const
{
    return m_origin ? m_lastEnd - *m_origin : nanoseconds::zero();
}

// Warm-up cycles only check whether every instrument has given up. They touch no statistics, no
// CSV and not the origin.
void Recorder::onCycleEnded(InstrumentRun *run, const CycleRecord &record)
{
    const auto allGivenUp = [this] {
        return std::all_of(m_runs.cbegin(), m_runs.cend(),
                           [](const InstrumentRun *r) { return r->givenUp(); });
    };
    if (!run->pastWarmup()) {
        if (allGivenUp())
            finish(1);
        return;
    }
    // The first counted cycle of any instrument sets the origin shared by all the runs and by
    // every file.
    if (!m_origin)
        m_origin = record.start;
    // Cycles of different instruments end in any order, so the latest end is kept rather than the
    // last one to arrive.
    m_lastEnd = std::max(m_lastEnd, record.start + record.length);
    const RunTimeline::Change change = run->count(record, *m_origin);
    // The run's cycle count, read after count(), serves as this cycle's own number in its row.
    m_csv.write(run->name(), run->stats().cycles, record, *m_origin);

    // An instrument that never answered is said so once, at the end.
    if (run->heardFrom())
        sayOutage(run, change);
    // Every instrument giving up ends the run with status 1, which takes precedence over cycle
    // limits. Otherwise a run that reaches --cycles is disarmed, and the run ends with status 0
    // only once every instrument has reached it.
    if (allGivenUp()) {
        finish(1);
    } else if (run->cyclesDone(m_options.cycles)) {
        // Its cycles done, it waits for the others'.
        run->disarm();
        if (std::all_of(m_runs.cbegin(), m_runs.cend(),
                        [this](const InstrumentRun *r) { return r->cyclesDone(m_options.cycles); }))
            finish(0);
    }
}

// With one instrument the phrase is empty, because there is no other to tell it from.
QString Recorder::forWhich(const InstrumentRun *run) const
{
    return m_runs.size() > 1 ? QStringLiteral(" for %1 port %2")
                                   .arg(run->where().address.toString())
                                   .arg(run->where().port)
                             : QString();
}

// The progress line is cleared first so that the message gets a line of its own.
void Recorder::sayOutage(const InstrumentRun *run, RunTimeline::Change change)
{
    if (change == RunTimeline::Change::None)
        return;
    clearProgress();
    const RunContext now = context();
    if (change == RunTimeline::Change::OutageStarted) {
        // Dereferenced only for OutageStarted, when an outage is under way.
        const RunTimeline::Outage outage = *run->timeline().current();
        say(QStringLiteral("outage from %1: no answer from %2 port %3 in %4 cycles in a row")
                .arg(wallClockText(now.at(outage.start)), run->where().address.toString())
                .arg(run->where().port)
                .arg(outage.lost));
    } else {
        // An ended outage is the last one in the list.
        const RunTimeline::Outage &outage = run->timeline().outages().back();
        say(QStringLiteral("outage over at %1%2: no answer for %3 s, %4 cycles lost")
                .arg(wallClockText(now.at(outage.end)), forWhich(run))
                .arg((outage.end - outage.start).count() / 1e9, 0, 'f', 3)
                .arg(outage.lost));
    }
}

RunHeading Recorder::heading(const InstrumentRun *run) const
{
    // The scheduling text reads "still asked for" until m_scheduling is known. The start time is
    // given only once a cycle has been counted.
    return {run->where().address,
            run->where().port,
            m_options.waitMs,
            m_options.replyTimeoutMs,
            m_scheduling ? m_scheduling->text() : QStringLiteral("still asked for"),
            run->warmupDone(),
            m_origin ? std::optional(context().start) : std::nullopt};
}

// The wall start is m_wallAnchor plus the origin's distance from m_steadyAnchor, in milliseconds.
// For example, an anchor of 12:00:00.000 with an origin 1.5 s later gives 12:00:01.500. With no
// origin yet it gives the anchor itself.
RunContext Recorder::context() const
{
    RunContext c;
    c.version = QCoreApplication::applicationVersion();
    const nanoseconds origin = m_origin.value_or(m_steadyAnchor);
    c.start = m_wallAnchor.addMSecs(duration_cast<milliseconds>(origin - m_steadyAnchor).count());
    c.duration = elapsed();
    c.host = QSysInfo::machineHostName();
    c.options = m_options;
    c.scheduling = m_scheduling;
    return c;
}

void Recorder::onTick()
{
    // A CSV flush that fails ends the run with status 1.
    if (!writeOutRecord()) {
        finish(1);
        return;
    }
    if (m_showProgress) {
        // Kept on one line, rewritten in place; padded over a longer one.
        quint64 cycles = 0, lost = 0, late = 0;
        for (const InstrumentRun *run : std::as_const(m_runs)) {
            cycles += run->stats().cycles;
            lost += run->stats().lost;
            late += run->stats().late;
        }
        // One instrument gets its own progress line, several get summed counts. leftJustified pads
        // to 78 characters, so the line covers a longer one from before, but it does not cut a
        // longer one short.
        const QByteArray line
            = (m_runs.size() == 1 ? progressLine(m_runs[0]->stats(), elapsed())
                                  : QStringLiteral("%1 instruments  %2 cycles  lost %3  late %4")
                                        .arg(m_runs.size())
                                        .arg(cycles)
                                        .arg(lost)
                                        .arg(late)
                                        .toUtf8())
                  .leftJustified(78);
        std::fprintf(stderr, "\r%s", line.constData());
        std::fflush(stderr);
    }
}

// Overwrites the line with 78 spaces and returns the cursor, so the next output starts at column
// 0.
void Recorder::clearProgress()
{
    if (m_showProgress)
        std::fprintf(stderr, "\r%s\r", QByteArray(78, ' ').constData());
}

// Returns false, having said why, when the instrument never answered, when the run ended with no
// cycle counted, or when every counted cycle was lost.
bool Recorder::sayEnding(const InstrumentRun *run)
{
    const RunStatistics &stats = run->stats();
    const QString address = run->where().address.toString();
    // An instrument that never answered has no outage to tell of, but the
    // line below.
    if (const auto &outages = run->timeline().outages();
        run->heardFrom() && !outages.empty() && outages.back().open)
        say(QStringLiteral("outage under way as the run ends%1, at %2: no answer for %3 s, %4 "
                           "cycles lost")
                .arg(forWhich(run), wallClockText(context().at(outages.back().end)))
                .arg((outages.back().end - outages.back().start).count() / 1e9, 0, 'f', 3)
                .arg(outages.back().lost));
    // A run is only a success where the instrument answered it: a whole,
    // valid reply, not any datagram, and one counted cycle at least with all
    // its replies.
    if (!run->heardFrom()) {
        say(QStringLiteral("no reply from %1 port %2 in %3 cycles: is the address right, and "
                           "the instrument on?")
                .arg(address)
                .arg(run->where().port)
                .arg(run->warmupDone() + stats.cycles));
        return false;
    }
    if (!stats.cycles) {
        say(QStringLiteral("the run ended in its warm-up%1, after %2 of %3 cycles: none counted")
                .arg(forWhich(run))
                .arg(run->warmupDone())
                .arg(m_options.warmupCycles));
        return false;
    }
    if (stats.lost == stats.cycles) {
        say(QStringLiteral("%1 port %2 answered, but no cycle of %3 had all its replies")
                .arg(address)
                .arg(run->where().port)
                .arg(stats.cycles));
        return false;
    }
    return true;
}

// finish() can be reached from the deadline, from a cycle's end or from a tick. The guard makes
// every call after the first do nothing, so finished is emitted once.
void Recorder::finish(int status)
{
    if (m_finished)
        return;
    m_finished = true;
    // The runs are disarmed and the socket is closed before anything is written out, so no new
    // cycle ends while the files are being made.
    for (InstrumentRun *run : std::as_const(m_runs))
        run->disarm();
    m_link->close();
    m_tick->stop();
    m_deadline->stop();
    clearProgress();

    for (InstrumentRun *run : std::as_const(m_runs))
        run->finish(elapsed());
    // The files first: a closed standard output costs neither.
    if (!writeOutRecord())
        status = 1;
    if (m_metrics && !m_metrics->writeLast())
        status = 1;
    if (!m_options.plotPath.isEmpty()) {
        std::vector<PlotPanel> panels;
        for (const InstrumentRun *run : std::as_const(m_runs))
            panels.push_back({&run->stats(), &run->timeline().outages(),
                              QString::fromUtf8(runTitle(heading(run), run->stats(), elapsed())
                                                + '\n' + runConditions(heading(run)))});
        QString why;
        if (!saveCyclePlot(panels, m_options.plotPath, why)) {
            say(QStringLiteral("cannot write --plot '%1': %2").arg(m_options.plotPath, why));
            status = 1;
        }
    }
    if (!m_options.jsonPath.isEmpty()) {
        std::vector<InstrumentFigures> figures;
        for (const InstrumentRun *run : std::as_const(m_runs))
            figures.push_back({run->where(), &run->stats(), &run->timeline(), run->warmupDone()});
        QString why;
        if (!saveRunRecord(runRecord(context(), figures), m_options.jsonPath, why)) {
            say(QStringLiteral("cannot write --json '%1': %2").arg(m_options.jsonPath, why));
            status = 1;
        }
    }
    // Each instrument's failure is its own line; any fails the run.
    for (const InstrumentRun *run : std::as_const(m_runs))
        if (!sayEnding(run))
            status = 1;
    if (!m_options.quiet) {
        // Unchecked: standard output gone is no failure of the record. A
        // block for each instrument, under its own title line.
        QByteArray summary;
        for (const InstrumentRun *run : std::as_const(m_runs))
            summary += (summary.isEmpty() ? "" : "\n")
                + summaryTable(heading(run), run->stats(), elapsed());
        std::fputs(summary.constData(), stdout);
        std::fflush(stdout);
    }
    // 0 only when no file failed and every instrument passed sayEnding; otherwise 1, or the 1 it
    // was called with.
    emit finished(status);
}
