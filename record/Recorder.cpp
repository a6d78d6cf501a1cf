#include "Recorder.h"

#include "CyclePlot.h"
#include "InstrumentLink.h"
#include "MeasurementCycle.h"
#include "MetricsExport.h"
#include "Protocol.h"
#include "Terminal.h"

#include <QDateTime>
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
{
    m_cycle->runUnattended(options.replyTimeoutMs);
    m_cycle->setWait(options.waitMs);
    connect(m_link, &InstrumentLink::dataArrival, m_cycle, &MeasurementCycle::consumeArrival);
    connect(m_cycle, &MeasurementCycle::replyConsumed, this,
            [this](bool late) { m_stats.addReply(late); });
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
    if (!m_origin)
        m_origin = record.start;
    m_lastEnd = record.start + record.length;
    m_stats.add(record);
    m_csv.write(m_stats.cycles, record, *m_origin);

    if (!m_stats.replies && m_stats.lost >= silentCyclesToGiveUp)
        finish(1);
    else if (m_options.cycles && qint64(m_stats.cycles) >= m_options.cycles)
        finish(0);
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

    // The files first: a closed standard output costs neither.
    if (!writeOutRecord())
        status = 1;
    if (m_metrics && !m_metrics->writeLast())
        status = 1;
    if (!m_options.plotPath.isEmpty()) {
        const QString title = QString::fromUtf8(runTitle(heading(), m_stats, elapsed()))
            + QStringLiteral(", ")
            + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
        QString why;
        if (!saveCyclePlot(m_stats, title, m_options.plotPath, why)) {
            say(QStringLiteral("cannot write --plot '%1': %2").arg(m_options.plotPath, why));
            status = 1;
        }
    }
    // A run is only a success where the instrument answered it: a whole,
    // valid reply, not any datagram, and one cycle at least with all its
    // replies.
    if (!m_stats.replies) {
        say(QStringLiteral("no reply from %1 port %2 in %3 cycles: is the address right, and "
                           "the instrument on?")
                .arg(m_options.address.toString())
                .arg(m_options.port)
                .arg(m_stats.cycles));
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
