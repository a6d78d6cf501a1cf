#include "InstrumentRun.h"

#include "MeasurementCycle.h"
#include "RecordOptions.h"

#include <algorithm>

using namespace std::chrono;

InstrumentRun::InstrumentRun(InstrumentLink *link, int remote, const Remote &where,
                             const RecordOptions &options, QObject *parent)
    : QObject(parent)
    , m_where(where)
    , m_warmupCycles(options.warmupCycles)
    , m_cycle(new MeasurementCycle(link, steadyNow, this, remote))
    , m_timeline(seconds(options.intervalS))
{
    m_cycle->runUnattended(options.replyTimeoutMs);
    m_cycle->setWait(options.waitMs);
    // Every datagram is handed to each cycle, told whose it is; a cycle
    // takes only its own instrument's.
    connect(link, &InstrumentLink::dataArrival, m_cycle,
            [this, remote](const QByteArray &payload, int from) {
                if (from == remote)
                    m_cycle->consumeArrival(payload);
            });
    connect(m_cycle, &MeasurementCycle::replyConsumed, this, [this](bool late) {
        // Replies to warm-up cycles are counted nowhere, as their cycles are.
        if (m_cyclesEnded < quint64(m_warmupCycles)) {
            ++m_warmupReplies;
            return;
        }
        m_stats.addReply(late);
        if (late)
            m_timeline.addLate();
    });
    connect(m_cycle, &MeasurementCycle::cycleEnded, this, [this](const CycleRecord &record) {
        ++m_cyclesEnded;
        emit cycleEnded(this, record);
    });
}

QString InstrumentRun::name() const
{
    return instrumentName(m_where);
}

quint64 InstrumentRun::warmupDone() const
{
    return std::min(m_cyclesEnded, quint64(m_warmupCycles));
}

void InstrumentRun::arm()
{
    m_cycle->arm();
}

void InstrumentRun::disarm()
{
    m_cycle->disarm();
}

RunTimeline::Change InstrumentRun::count(const CycleRecord &record, nanoseconds origin)
{
    if (!pastWarmup())
        return RunTimeline::Change::None;
    // The plot's times from the run's origin, as its outages are: not from
    // this instrument's first counted cycle, later where its warm-up took
    // longer than another's.
    if (!m_stats.origin)
        m_stats.origin = origin;
    m_stats.add(record);
    return m_timeline.add(record.start - origin, record.length, record.lost);
}
