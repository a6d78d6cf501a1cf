#pragma once

#include "CycleCsv.h"
#include "RecordOptions.h"
#include "Report.h"
#include "RunStatistics.h"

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

    // Opens the record, binds the port, says "X" and arms the first cycle.
    // Returns false, having said why on stderr, where any of that fails;
    // nothing is sent where the port is taken.
    bool start();
    // Ends the run now: the summary, the plot, the record closed.
    void stop() { finish(0); }

signals:
    // The run has ended; the process ends with `status`.
    void finished(int status);

private:
    void onCycleEnded(const CycleRecord &record);
    void onTick();
    void finish(int status);
    std::chrono::nanoseconds elapsed() const;
    void clearProgress();
    RunHeading heading() const { return {m_options.address, m_options.port, m_options.waitMs}; }

    RecordOptions m_options;
    InstrumentLink *m_link;
    MeasurementCycle *m_cycle;
    QTimer *m_tick;
    MetricsExport *m_metrics = nullptr; // with --metrics
    CycleCsv m_csv;
    RunStatistics m_stats;
    std::optional<std::chrono::nanoseconds> m_origin; // the first cycle's start
    std::chrono::nanoseconds m_lastEnd {};
    bool m_showProgress = false;
    bool m_finished = false;
};
