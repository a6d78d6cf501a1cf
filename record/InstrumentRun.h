#pragma once

#include "InstrumentLink.h"
#include "RunStatistics.h"
#include "RunTimeline.h"

#include <QObject>

#include <chrono>

class MeasurementCycle;
struct CycleRecord;
struct RecordOptions;

// One instrument of a run: its own measurement cycle on the shared link, its
// warm-up, its counts, figures and outages. What one instrument does never
// touches another's.
class InstrumentRun : public QObject
{
    Q_OBJECT

public:
    // Cycles lost in a row, from the start, with no whole, valid reply from
    // the instrument, after which it is taken not to answer at all.
    static constexpr int silentCyclesToGiveUp = 3;

    // The instrument is the link's `remote`; the link must outlive this.
    InstrumentRun(InstrumentLink *link, int remote, const Remote &where,
                  const RecordOptions &options, QObject *parent = nullptr);

    const Remote &where() const { return m_where; }
    QString name() const; // ADDRESS:PORT
    const RunStatistics &stats() const { return m_stats; }
    const RunTimeline &timeline() const { return m_timeline; }
    quint64 warmupDone() const;

    void arm();
    void disarm();

    // A whole, valid reply has come, its own cycles' or late.
    bool heardFrom() const { return m_stats.replies || m_warmupReplies; }
    // Taken not to answer at all: silent from its first cycles on.
    bool givenUp() const { return !heardFrom() && m_cyclesEnded >= silentCyclesToGiveUp; }
    // Its --cycles are done, or none are asked for.
    bool cyclesDone(qint64 cycles) const { return cycles && qint64(m_stats.cycles) >= cycles; }

    // Whether the cycle that has just ended is past the warm-up, to count.
    bool pastWarmup() const { return m_cyclesEnded > quint64(m_warmupCycles); }
    // Counts the cycle that has just ended, past the warm-up, placed since the
    // run's first counted cycle at `origin`; what it did to the outages.
    RunTimeline::Change count(const CycleRecord &record, std::chrono::nanoseconds origin);
    // The run has ended `elapsed` after its first counted cycle.
    void finish(std::chrono::nanoseconds elapsed) { m_timeline.finish(elapsed); }

signals:
    // A cycle has ended, warm-up or counted.
    void cycleEnded(InstrumentRun *run, const CycleRecord &record);

private:
    Remote m_where;
    qint64 m_warmupCycles;
    MeasurementCycle *m_cycle;
    RunStatistics m_stats;
    RunTimeline m_timeline;
    quint64 m_cyclesEnded = 0; // warm-up ones included
    quint64 m_warmupReplies = 0;
};
