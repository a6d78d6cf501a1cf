#include "Recorder.h"

#include "CyclePlot.h"
#include "InstrumentLink.h"
#include "MeasurementCycle.h"
#include "MetricsExport.h"
#include "Protocol.h"
#include "Terminal.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSysInfo>
#include <QTimer>

#include <algorithm>
#include <cstdio>

using namespace std::chrono;

namespace {

constexpr int tickMs = 250;

void say(const QString &what)
{
    std::fprintf(stderr, "vantrel-record: %s\n", qUtf8Printable(what));
}

} // namespace

Recorder::Recorder(const RecordOptions &options, QObject *parent)
    : QObject(parent)
    , m_options(options)
    , m_link(new InstrumentLink(
          {options.port, QHostAddress(QHostAddress::AnyIPv4), Protocol::localPort}, this))
    , m_cycle(new MeasurementCycle(m_link, steadyNow, this))
    , m_tick(new QTimer(this))
    , m_deadline(new QTimer(this))
    , m_timeline(seconds(options.intervalS))
{
    m_cycle->runUnattended(options.replyTimeoutMs);
    m_cycle->setWait(options.waitMs);
    connect(m_link, &InstrumentLink::dataArrival, m_cycle, &MeasurementCycle::consumeArrival);
    connect(m_cycle, &MeasurementCycle::replyConsumed, this, [this](bool late) {
        // Replies to warm-up cycles are counted nowhere, as their cycles are.
        if (m_cyclesEnded < quint64(m_options.warmupCycles)) {
            ++m_warmupReplies;
            return;
        }
        m_stats.addReply(late);
        if (late)
            m_timeline.addLate();
    });
    connect(m_cycle, &MeasurementCycle::cycleEnded, this, &Recorder::onCycleEnded);
    m_tick->setInterval(tickMs);
    connect(m_tick, &QTimer::timeout, this, &Recorder::onTick);
    m_deadline->setSingleShot(true);
    m_deadline->setTimerType(Qt::PreciseTimer);
    connect(m_deadline, &QTimer::timeout, this, &Recorder::onDeadline);
    m_showProgress = !options.quiet && isTerminal(stderr);
    if (!options.metricsPath.isEmpty())
        m_metrics = new MetricsExport(options, m_stats, this);
}

bool Recorder::start()
{
    m_link->setRemoteHost(m_options.address.toString());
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
    if (!m_options.plotPath.isEmpty() && !canSaveCyclePlot(m_options.plotPath, why)) {
        say(QStringLiteral("cannot write --plot '%1': %2").arg(m_options.plotPath, why));
        return false;
    }
    if (!m_options.jsonPath.isEmpty() && !canSaveRunRecord(m_options.jsonPath, why)) {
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
    if (!m_link->send(Protocol::reset)) {
        say(QStringLiteral("cannot send to %1 port %2: %3")
                .arg(m_options.address.toString())
                .arg(m_options.port)
                .arg(m_link->errorString()));
        return false;
    }
    m_wallAnchor = QDateTime::currentDateTime();
    m_steadyAnchor = steadyNow();
    m_cycle->arm();
    m_tick->start();
    if (m_options.durationS > 0) {
        m_deadlineAt = QDeadlineTimer(qint64(m_options.durationS * 1000), Qt::PreciseTimer);
        onDeadline();
    }
    return true;
}

void Recorder::onDeadline()
{
    // A QTimer reaches about 24 days; a deadline further off is re-armed.
    const qint64 left = m_deadlineAt.remainingTime();
    if (left > 0)
        m_deadline->start(int(std::min<qint64>(left, 86'400'000)));
    else
        finish(0); // the cycle under way is not counted
}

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

nanoseconds Recorder::elapsed() const
{
    return m_origin ? m_lastEnd - *m_origin : nanoseconds::zero();
}

void Recorder::onCycleEnded(const CycleRecord &record)
{
    ++m_cyclesEnded;
    const bool heardFrom = m_stats.replies || m_warmupReplies;
    if (m_cyclesEnded <= quint64(m_options.warmupCycles)) {
        if (!heardFrom && m_cyclesEnded >= silentCyclesToGiveUp)
            finish(1);
        return;
    }
    if (!m_origin)
        m_origin = record.start;
    m_lastEnd = record.start + record.length;
    m_stats.add(record);
    m_csv.write(m_stats.cycles, record, *m_origin);
    const RunTimeline::Change change
        = m_timeline.add(record.start - *m_origin, record.length, record.lost);

    // An instrument that never answered is said so once, at the end.
    if (heardFrom)
        sayOutage(change);
    if (!heardFrom && m_cyclesEnded >= silentCyclesToGiveUp)
        finish(1);
    else if (m_options.cycles && qint64(m_stats.cycles) >= m_options.cycles)
        finish(0);
}

void Recorder::sayOutage(RunTimeline::Change change)
{
    if (change == RunTimeline::Change::None)
        return;
    clearProgress();
    const RunContext now = context();
    if (change == RunTimeline::Change::OutageStarted) {
        const RunTimeline::Outage outage = *m_timeline.current();
        say(QStringLiteral("outage from %1: no answer from %2 port %3 in %4 cycles in a row")
                .arg(wallClockText(now.at(outage.start)), m_options.address.toString())
                .arg(m_options.port)
                .arg(outage.lost));
    } else {
        const RunTimeline::Outage &outage = m_timeline.outages().back();
        say(QStringLiteral("outage over at %1: no answer for %2 s, %3 cycles lost")
                .arg(wallClockText(now.at(outage.end)))
                .arg((outage.end - outage.start).count() / 1e9, 0, 'f', 3)
                .arg(outage.lost));
    }
}

RunHeading Recorder::heading() const
{
    return {m_options.address,
            m_options.port,
            m_options.waitMs,
            m_options.replyTimeoutMs,
            m_scheduling ? m_scheduling->text() : QStringLiteral("still asked for"),
            context().warmupCycles,
            m_origin ? std::optional(context().start) : std::nullopt};
}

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
    c.warmupCycles = std::min(m_cyclesEnded, quint64(m_options.warmupCycles));
    return c;
}

void Recorder::onTick()
{
    if (!writeOutRecord()) {
        finish(1);
        return;
    }
    if (m_showProgress) {
        // Kept on one line, rewritten in place; padded over a longer one.
        const QByteArray line = progressLine(m_stats, elapsed()).leftJustified(78);
        std::fprintf(stderr, "\r%s", line.constData());
        std::fflush(stderr);
    }
}

void Recorder::clearProgress()
{
    if (m_showProgress)
        std::fprintf(stderr, "\r%s\r", QByteArray(78, ' ').constData());
}

void Recorder::finish(int status)
{
    if (m_finished)
        return;
    m_finished = true;
    m_cycle->disarm();
    m_link->close();
    m_tick->stop();
    m_deadline->stop();
    clearProgress();

    m_timeline.finish(elapsed());
    // The files first: a closed standard output costs neither.
    if (!writeOutRecord())
        status = 1;
    if (m_metrics && !m_metrics->writeLast())
        status = 1;
    if (!m_options.plotPath.isEmpty()) {
        const QString title = QString::fromUtf8(runTitle(heading(), m_stats, elapsed()) + '\n'
                                                + runConditions(heading()));
        QString why;
        if (!saveCyclePlot(m_stats, m_timeline.outages(), title, m_options.plotPath, why)) {
            say(QStringLiteral("cannot write --plot '%1': %2").arg(m_options.plotPath, why));
            status = 1;
        }
    }
    if (!m_options.jsonPath.isEmpty()) {
        QString why;
        if (!saveRunRecord(runRecord(context(), m_stats, m_timeline), m_options.jsonPath, why)) {
            say(QStringLiteral("cannot write --json '%1': %2").arg(m_options.jsonPath, why));
            status = 1;
        }
    }
    // An instrument that never answered has no outage to tell of, but the
    // line below.
    const bool heardFrom = m_stats.replies || m_warmupReplies;
    if (const auto &outages = m_timeline.outages();
        heardFrom && !outages.empty() && outages.back().open)
        say(QStringLiteral("outage under way as the run ends, at %1: no answer for %2 s, %3 "
                           "cycles lost")
                .arg(wallClockText(context().at(outages.back().end)))
                .arg((outages.back().end - outages.back().start).count() / 1e9, 0, 'f', 3)
                .arg(outages.back().lost));
    // A run is only a success where the instrument answered it: a whole,
    // valid reply, not any datagram, and one counted cycle at least with all
    // its replies.
    if (!heardFrom) {
        say(QStringLiteral("no reply from %1 port %2 in %3 cycles: is the address right, and "
                           "the instrument on?")
                .arg(m_options.address.toString())
                .arg(m_options.port)
                .arg(m_cyclesEnded));
        status = 1;
    } else if (!m_stats.cycles) {
        say(QStringLiteral("the run ended in its warm-up, after %1 of %2 cycles: none counted")
                .arg(m_cyclesEnded)
                .arg(m_options.warmupCycles));
        status = 1;
    } else if (m_stats.lost == m_stats.cycles) {
        say(QStringLiteral("%1 port %2 answered, but no cycle of %3 had all its replies")
                .arg(m_options.address.toString())
                .arg(m_options.port)
                .arg(m_stats.cycles));
        status = 1;
    }
    if (!m_options.quiet) {
        // Unchecked: standard output gone is no failure of the record.
        std::fputs(summaryTable(heading(), m_stats, elapsed()).constData(), stdout);
        std::fflush(stdout);
    }
    emit finished(status);
}
