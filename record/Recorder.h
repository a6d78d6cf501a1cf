#pragma once

#include "CycleCsv.h"
#include "RecordOptions.h"
#include "Report.h"
#include "RunRecord.h"
#include "RunTimeline.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QObject>

#include <QList>

#include <optional>

class InstrumentLink;
class InstrumentRun;
class MetricsExport;
class QTimer;
struct CycleRecord;

// One recording run: the measurement cycle, unattended, against each
// instrument the options name, all on one socket, every cycle kept in its
// instrument's statistics and in the record until a limit, a stop request
// or instruments that are all silent end it.
class Recorder : public QObject
{
    Q_OBJECT

public:
    explicit Recorder(const RecordOptions &options, QObject *parent = nullptr);

    // Binds the port, finds the plot's file can be written, opens the
    // record, says "X" to each instrument, arms their first cycles and the --duration deadline.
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
    void onCycleEnded(InstrumentRun *run, const CycleRecord &record);
    void onTick();
    void onDeadline();
    bool writeOutRecord();
    void finish(int status);
    std::chrono::nanoseconds elapsed() const;
    void clearProgress();
    RunHeading heading(const InstrumentRun *run) const;
    // What the cycle just counted did to the instrument's outages, said as
    // it happens.
    void sayOutage(const InstrumentRun *run, RunTimeline::Change change);
    // Says how an instrument's part of the run ended where it failed;
    // whether it did not.
    bool sayEnding(const InstrumentRun *run);
    RunContext context() const;
    // " for ADDRESS port PORT" where the run has several instruments, to
    // name it in lines that with one need not.
    QString forWhich(const InstrumentRun *run) const;

    RecordOptions m_options;
    InstrumentLink *m_link;
    QList<InstrumentRun *> m_runs; // children, one an instrument, in the options' order
    QTimer *m_tick;
    MetricsExport *m_metrics = nullptr; // with --metrics
    QTimer *m_deadline; // --duration's, re-armed where it is beyond a timer's reach
    QDeadlineTimer m_deadlineAt;
    CycleCsv m_csv;
    // The first counted cycle's start, of any instrument: the run's origin.
    std::optional<std::chrono::nanoseconds> m_origin;
    // The wall clock at one moment of the cycle's clock, to place the run's
    // times on it: taken once, so that a clock set during the run moves none.
    QDateTime m_wallAnchor;
    std::chrono::nanoseconds m_steadyAnchor {};
    std::optional<RealtimeOutcome> m_scheduling;
    std::chrono::nanoseconds m_lastEnd {}; // of the last counted cycle to end
    bool m_showProgress = false;
    bool m_recordFailed = false;
    bool m_finished = false;
};
