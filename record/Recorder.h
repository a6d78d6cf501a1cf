#pragma once

#include "CycleCsv.h"
#include "RecordOptions.h"
#include "Report.h"
#include "RunStatistics.h"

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
    RunHeading heading() const { return {m_options.address, m_options.port, m_options.waitMs}; }

    RecordOptions m_options;
    InstrumentLink *m_link;
    MeasurementCycle *m_cycle;
    QTimer *m_tick;
    MetricsExport *m_metrics = nullptr; // with --metrics
    QTimer *m_deadline; // --duration's, re-armed where it is beyond a timer's reach
    QDeadlineTimer m_deadlineAt;
    CycleCsv m_csv;
    RunStatistics m_stats;
    std::optional<std::chrono::nanoseconds> m_origin; // the first cycle's start
    std::chrono::nanoseconds m_lastEnd {};
    bool m_showProgress = false;
    bool m_recordFailed = false;
    bool m_finished = false;
};
