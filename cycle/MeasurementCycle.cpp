#include "MeasurementCycle.h"

#include "InstrumentLink.h"
#include "IntervalTimer.h"
#include "Protocol.h"
#include "ReplyParser.h"

#include <QTimer>

#include <algorithm>
#include <utility>

namespace {

// The instrument reports whole milliseconds: a run time may be rounded up to
// this much past the run it times.
constexpr std::chrono::milliseconds runTimeRounding {1};

} // namespace

MeasurementCycle::MeasurementCycle(InstrumentLink *link, MonotonicClock clock, QObject *parent,
                                   int remote)
    : QObject(parent)
    , m_link(link)
    , m_remote(remote)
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
        m_settle = new QTimer(this);
        m_settle->setSingleShot(true);
        m_settle->setTimerType(Qt::PreciseTimer);
        connect(m_settle, &QTimer::timeout, this, &MeasurementCycle::endSettling);
    }
    m_replyTimeout->setInterval(replyTimeoutMs);
    // A reply later than twice the time-out is taken as never coming.
    m_settle->setInterval(replyTimeoutMs);
}

void MeasurementCycle::arm()
{
    m_tmrRun->setEnabled(true);
}

void MeasurementCycle::disarm()
{
    m_tmrRun->setEnabled(false);
    m_tmrGetData->setEnabled(false);
    if (m_replyTimeout) {
        m_replyTimeout->stop();
        m_settle->stop();
    }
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
    if (m_replyTimeout) {
        m_replyTimeout->stop();
        m_settle->stop();
        m_owesTimer = m_owesCounters = false;
        // What is left belongs to no cycle: the next starts on a clean stream.
        m_rxBuffer.clear();
        // No run can have begun before "XR" was handed to the system, which
        // may take a while (under Wine, a trip through its server).
        m_runBegunAfter = m_clock();
    }
    // A failed send is not retried: like a lost datagram, it leaves the cycle
    // waiting for replies that never come.
    m_link->send(m_remote, Protocol::runExperiment);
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
    m_link->send(m_remote, Protocol::requestCounters);
    m_link->send(m_remote, Protocol::requestTimer);
    if (m_replyTimeout)
        m_replyTimeout->start();
}

void MeasurementCycle::onReplyTimeout()
{
    // The cycle is lost, and with it the bytes of a reply it was cut in: left
    // in the buffer, they would be read with the next bytes as one reply,
    // since counter data may hold either tag.
    m_rxBuffer.clear();
    m_owesTimer = !m_gotTimer;
    m_owesCounters = !m_gotCounters;
    m_settle->start();
}

void MeasurementCycle::endSettling()
{
    runStep(true);
}

bool MeasurementCycle::answersThisCycle(const Reply &reply) const
{
    if (!m_replyTimeout)
        return true;
    // Nothing answers this cycle before it asks, nor while a lost one settles.
    if (m_settle->isActive() || !m_requestedAt)
        return false;
    // Nor can a run be longer than the time since its "XR" was sent.
    return reply.kind != Reply::Kind::Timer
        || m_clock() - m_runBegunAfter + runTimeRounding
        >= std::chrono::milliseconds(reply.runTimeMs);
}

void MeasurementCycle::consumeArrival(const QByteArray &payload)
{
    m_rxBuffer.append(payload);
    const qsizetype consumed = consumeReplies(m_rxBuffer, [this](const Reply &reply) {
        const bool timer = reply.kind == Reply::Kind::Timer;
        if (!answersThisCycle(reply)) {
            (timer ? m_owesTimer : m_owesCounters) = false;
            emit replyConsumed(true);
            return;
        }
        emit replyConsumed(false);
        if (timer) {
            m_gotTimer = true;
            m_runTime = reply.runTimeMs;
            emit runTimeReported(reply.runTimeMs);
        } else {
            m_gotCounters = true;
        }
    });
    m_rxBuffer.remove(0, consumed);
    if (m_settle && m_settle->isActive()) {
        if (!m_owesTimer && !m_owesCounters)
            endSettling();
    } else if (m_gotTimer && m_gotCounters) {
        runStep(false);
    }
}
