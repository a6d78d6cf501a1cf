#include "MeasurementCycle.h"

#include "InstrumentLink.h"
#include "IntervalTimer.h"
#include "Protocol.h"
#include "ReplyParser.h"

#include <QTimer>

#include <algorithm>
#include <utility>

MeasurementCycle::MeasurementCycle(InstrumentLink *link, MonotonicClock clock, QObject *parent)
    : QObject(parent)
    , m_link(link)
    , m_clock(std::move(clock))
    , m_tmrRun(new IntervalTimer(this))
    , m_tmrGetData(new IntervalTimer(this))
{
    m_tmrRun->setObjectName(QStringLiteral("tmrRun"));
    m_tmrGetData->setObjectName(QStringLiteral("tmrGetData"));
    m_tmrRun->setInterval(firstRunDelayMs);
    m_tmrGetData->setInterval(firstRunDelayMs);
    connect(m_tmrRun, &IntervalTimer::timeout, this, &MeasurementCycle::tmrRun_Timer);
    connect(m_tmrGetData, &IntervalTimer::timeout, this, &MeasurementCycle::tmrGetData_Timer);
}

void MeasurementCycle::setWait(int ms)
{
    m_tmrGetData->setInterval(ms);
}

int MeasurementCycle::wait() const
{
    return m_tmrGetData->interval();
}

void MeasurementCycle::runUnattended(int replyTimeoutMs)
{
    if (!m_replyTimeout) {
        m_replyTimeout = new QTimer(this);
        m_replyTimeout->setSingleShot(true);
        // Started and stopped every cycle: Qt's own timer list costs no
        // system call to change, where the platform timer would.
        m_replyTimeout->setTimerType(Qt::PreciseTimer);
        connect(m_replyTimeout, &QTimer::timeout, this, &MeasurementCycle::onReplyTimeout);
    }
    m_replyTimeout->setInterval(replyTimeoutMs);
}

void MeasurementCycle::arm()
{
    m_tmrRun->setEnabled(true);
}

void MeasurementCycle::disarm()
{
    m_tmrRun->setEnabled(false);
    m_tmrGetData->setEnabled(false);
    if (m_replyTimeout)
        m_replyTimeout->stop();
}

void MeasurementCycle::tmrRun_Timer()
{
    runStep(false);
}

void MeasurementCycle::runStep(bool lost)
{
    // Only the first run step comes from the timer; every later one is
    // started by the replies, and none of them re-enables it.
    m_tmrRun->setEnabled(false);
    if (m_replyTimeout)
        m_replyTimeout->stop();
    // A failed send is not retried: like a lost datagram, it leaves the cycle
    // waiting for replies that never come.
    m_link->send(Protocol::runExperiment);
    // One reading, as "XR" goes, ends this cycle and starts the next, so no
    // time falls between cycles.
    const std::chrono::nanoseconds now = m_clock();
    const bool askAtOnce = m_replyTimeout && wait() == 0;
    if (!askAtOnce)
        m_tmrGetData->setEnabled(true);

    // The first run step has no cycle before it and only starts the clock.
    const std::optional<std::chrono::nanoseconds> started = std::exchange(m_cycleStart, now);
    const CycleRecord ended {started.value_or(now),
                             now - started.value_or(now),
                             std::exchange(m_requestedAt, std::nullopt),
                             m_cycleWait,
                             std::exchange(m_runTime, std::nullopt),
                             lost};
    m_cycleWait = wait();
    m_gotTimer = false;
    m_gotCounters = false;

    // Asked before the cycle just ended is reported, so that what is done
    // with the report falls into the instrument's run, not into the wait.
    if (askAtOnce)
        tmrGetData_Timer();
    if (started) {
        if (!lost) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ended.length);
            emit cycleMeasured(quint64(std::max<std::chrono::milliseconds::rep>(ms.count(), 0)));
        }
        emit cycleEnded(ended);
    }
}

void MeasurementCycle::tmrGetData_Timer()
{
    m_tmrGetData->setEnabled(false);
    m_requestedAt = m_clock() - m_cycleStart.value_or(std::chrono::nanoseconds::zero());
    m_link->send(Protocol::requestCounters);
    m_link->send(Protocol::requestTimer);
    if (m_replyTimeout)
        m_replyTimeout->start();
}

void MeasurementCycle::onReplyTimeout()
{
    runStep(true);
}

void MeasurementCycle::consumeArrival(const QByteArray &payload)
{
    m_rxBuffer.append(payload);
    // Unattended, nothing can answer this cycle before it asks: what comes
    // earlier is a lost cycle's late reply, which must not count here.
    const bool stale = m_replyTimeout && !m_requestedAt;
    const qsizetype consumed = consumeReplies(m_rxBuffer, [this, stale](const Reply &reply) {
        if (stale)
            return;
        if (reply.kind == Reply::Kind::Timer) {
            m_gotTimer = true;
            m_runTime = reply.runTimeMs;
            emit runTimeReported(reply.runTimeMs);
        } else {
            m_gotCounters = true;
        }
    });
    m_rxBuffer.remove(0, consumed);
    if (m_gotTimer && m_gotCounters)
        runStep(false);
}
