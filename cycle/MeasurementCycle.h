#pragma once

#include "MonotonicClock.h"

#include <QByteArray>
#include <QObject>

#include <optional>

struct Reply;

class InstrumentLink;
class IntervalTimer;
class QTimer;

// One cycle as it ended, on the cycle's clock.
struct CycleRecord
{
    std::chrono::nanoseconds start; // when its "XR" went out
    std::chrono::nanoseconds length; // to the next "XR"
    // From "XR" to "C1"; none where the request was never sent.
    std::optional<std::chrono::nanoseconds> untilRequest;
    int waitMs; // the wait in use when it started
    std::optional<quint32> runTimeMs; // from its timer reply, where one came
    bool lost; // its replies did not all come within the reply time-out
};

// The endless measurement loop: the run step sends "XR" and starts the wait,
// the request step asks for the counters and the timer when the wait is over,
// and the next run step follows as soon as both replies are in.
//
// As the window runs it, a lost reply stops the loop for good and a wait of
// 0 halts it. Run unattended (a reply time-out set), a cycle whose replies
// are not all in within the time-out is lost, and the next one starts once
// the lost cycle's replies have come or a settle time has passed. A reply is
// only ever counted for the cycle it answers: whatever comes outside its own
// cycle is dropped and reported as late.
class MeasurementCycle : public QObject
{
    Q_OBJECT

public:
    static constexpr int firstRunDelayMs = 100;

    // `clock` times the cycles. The timers, named tmrRun and tmrGetData,
    // are its children. The commands go to the link's instrument `remote`.
    explicit MeasurementCycle(InstrumentLink *link, MonotonicClock clock = steadyNow,
                              QObject *parent = nullptr, int remote = 0);

    // The wait between a run step and its request step, in milliseconds,
    // 0 for none: the cycle then halts after its next run step, or, run
    // unattended, asks at once. A wait under way starts again from now.
    void setWait(int ms);
    int wait() const;

    // Runs unattended: replies not all in `replyTimeoutMs` after the request
    // lose their cycle, with whatever bytes of a reply it holds. The next
    // "XR" waits until the replies the lost cycle still owes have come, as
    // late ones, or as long again has passed, so that they cannot be taken
    // for the next cycle's even at a wait of 0. Replies that come before a
    // cycle's request, or that claim a run longer than their cycle has
    // lasted, belong to an earlier cycle: late, and dropped. A wait of 0
    // asks for the counters and the timer straight after "XR".
    void runUnattended(int replyTimeoutMs);

    // Arms the first run step, firstRunDelayMs from now.
    void arm();
    // Disarms every timer so that no step runs any more.
    void disarm();

    // The run step: "XR", start the wait, measure the cycle just ended.
    void tmrRun_Timer();
    // The request step: "C1" then "T", as two datagrams.
    void tmrGetData_Timer();

    // One datagram from the instrument: its whole replies are consumed in
    // order, a reply's bytes kept until it is complete. With both replies of
    // this cycle in, the run step follows at once, once the arrival is
    // consumed, so a datagram that carries two cycles' replies starts one.
    void consumeArrival(const QByteArray &payload);

signals:
    // A timer reply of this cycle was consumed: the run time it carries.
    void runTimeReported(quint32 ms);
    // A cycle has ended: its length, floored to whole milliseconds.
    void cycleMeasured(quint64 ms);
    // The same cycle in full; also a lost one.
    void cycleEnded(const CycleRecord &record);
    // A whole, valid reply was consumed: for the cycle under way, or, run
    // unattended, `late` (an earlier cycle's, dropped).
    void replyConsumed(bool late);

private:
    void runStep(bool lost);
    void onReplyTimeout();
    void endSettling();
    bool answersThisCycle(const Reply &reply) const;

    InstrumentLink *m_link;
    int m_remote;
    MonotonicClock m_clock;
    IntervalTimer *m_tmrRun;
    IntervalTimer *m_tmrGetData;
    QTimer *m_replyTimeout = nullptr; // run unattended only
    QTimer *m_settle = nullptr; // after a lost cycle, run unattended only
    QByteArray m_rxBuffer; // bytes of a reply not yet complete
    // The cycle under way, from its "XR"; none before the first one.
    std::optional<std::chrono::nanoseconds> m_cycleStart;
    std::optional<std::chrono::nanoseconds> m_requestedAt;
    // Run unattended: a reading just before this cycle's "XR" was sent.
    std::chrono::nanoseconds m_runBegunAfter {};
    std::optional<quint32> m_runTime;
    int m_cycleWait = 0;
    // Replies consumed since the last run step.
    bool m_gotTimer = false;
    bool m_gotCounters = false;
    // While settling: the replies the lost cycle still owes.
    bool m_owesTimer = false;
    bool m_owesCounters = false;
};
