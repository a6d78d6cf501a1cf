#pragma once

#include "MonotonicClock.h"

#include <QObject>

#include <optional>

class InstrumentLink;
class IntervalTimer;

// The endless measurement loop: the run step sends "XR" and starts the wait,
// the request step asks for the counters and the timer when the wait is over,
// and the next run step follows as soon as both replies are in.
class MeasurementCycle : public QObject
{
    Q_OBJECT

public:
    static constexpr int firstRunDelayMs = 100;

    // `clock` times the cycles. The timers, named tmrRun and tmrGetData,
    // are its children.
    explicit MeasurementCycle(InstrumentLink *link, MonotonicClock clock = steadyNow,
                              QObject *parent = nullptr);

    // The wait between a run step and its request step, in milliseconds,
    // 0 for none: the cycle then halts after its next run step. A wait under
    // way starts again from now.
    void setWait(int ms);
    int wait() const;

    // Arms the first run step, firstRunDelayMs from now.
    void arm();
    // Disarms both timers so that no step runs any more.
    void disarm();

    // The run step: "XR", start the wait, measure the cycle just ended.
    void tmrRun_Timer();
    // The request step: "C1" then "T", as two datagrams.
    void tmrGetData_Timer();

    // Called for each reply consumed.
    void timerReplyConsumed() { m_gotTimer = true; }
    void countersReplyConsumed() { m_gotCounters = true; }
    // Called once an arrival's replies are all consumed: with both replies
    // of this cycle in, the run step follows at once. Asked once an arrival,
    // so a datagram that carries two cycles' replies starts one cycle.
    void arrivalConsumed();

signals:
    // A cycle has ended: its length, floored to whole milliseconds.
    void cycleMeasured(quint64 ms);

private:
    InstrumentLink *m_link;
    MonotonicClock m_clock;
    IntervalTimer *m_tmrRun;
    IntervalTimer *m_tmrGetData;
    // Clock reading at the last run step; none before the first one.
    std::optional<std::chrono::nanoseconds> m_cycleStart;
    // Replies consumed since the last run step.
    bool m_gotTimer = false;
    bool m_gotCounters = false;
};
