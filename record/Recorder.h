#pragma once

#include "CycleCsv.h"
#include "RecordOptions.h"
#include "Report.h"
#include "RunRecord.h"
#include "RunStatistics.h"
#include "RunTimeline.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QObject>

#include <optional>

class InstrumentLink;
class MetricsExport;
class MeasurementCycle;
class QTimer;
struct CycleRecord;

// One recording run: the measurement cycle, unattended, against the
// instrument the options name, every cycle kept in the statistics and the
// record until a limit, a stop request or a silent instrument ends it.
class Recorder : public QObject
{
    Q_OBJECT

public:
    // Cycles lost in a row, from the start, with no whole, valid reply from
    // the instrument, after which it is taken not to answer at all.
    static constexpr int silentCyclesToGiveUp = 3;

    explicit Recorder(const RecordOptions &options, QObject *parent = nullptr);

    // Binds the port, finds the plot's file can be written, opens the
    // record, says "X", arms the first cycle and the --duration deadline.
    // Returns false, having said why on stderr, where any of that fails:
    // nothing is sent, and no file touched, before the port is bound and the
    // plot's file found writable.
    bool start();
    // Ends the run now: the record and the plot written, then the summary.
    void stop() { finish(0); }
    // The scheduling the measuring thread obtained, for the summary and the
    // record; "still asked for" until it is set.
    void setScheduling(const RealtimeOutcome &outcome) { m_scheduling = outcome; }

signals:
    // The run has ended; the process ends with `status`.
    void finished(int status);

private:
    void onCycleEnded(const CycleRecord &record);
    void onTick();
    void onDeadline();
    bool writeOutRecord();
    void finish(int status);
    std::chrono::nanoseconds elapsed() const;
    void clearProgress();
    RunHeading heading() const;
    // What the cycle just counted did to the outages, said as it happens.
    void sayOutage(RunTimeline::Change change);
    RunContext context() const;

    RecordOptions m_options;
    InstrumentLink *m_link;
    MeasurementCycle *m_cycle;
    QTimer *m_tick;
    MetricsExport *m_metrics = nullptr; // with --metrics
    QTimer *m_deadline; // --duration's, re-armed where it is beyond a timer's reach
    QDeadlineTimer m_deadlineAt;
    CycleCsv m_csv;
    RunStatistics m_stats;
    RunTimeline m_timeline;
    std::optional<std::chrono::nanoseconds> m_origin; // the first counted cycle's start
    // The wall clock at one moment of the cycle's clock, to place the run's
    // times on it: taken once, so that a clock set during the run moves none.
    QDateTime m_wallAnchor;
    std::chrono::nanoseconds m_steadyAnchor {};
    std::optional<RealtimeOutcome> m_scheduling;
    quint64 m_cyclesEnded = 0; // warm-up ones included
    quint64 m_warmupReplies = 0;
    std::chrono::nanoseconds m_lastEnd {};
    bool m_showProgress = false;
    bool m_recordFailed = false;
    bool m_finished = false;
};
