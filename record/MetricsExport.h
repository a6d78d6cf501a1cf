#pragma once

#include "RecordOptions.h"

#include <QObject>

#include <QList>

class InstrumentRun;
class MetricsFile;
class QTimer;

// The run's figures for the lab's monitoring: the Prometheus text format,
// written into --metrics every --interval seconds and once more at the end,
// for a textfile collector to read (node exporter, windows_exporter).
class MetricsExport : public QObject
{
    Q_OBJECT

public:
    // Writes from each of `runs`, which must outlive this.
    MetricsExport(const RecordOptions &options, const QList<const InstrumentRun *> &runs,
                  QObject *parent = nullptr);

    // Finds the file writable, leaving it as it was, and starts the writes,
    // the first one interval on; false, having said why on stderr, where
    // the file cannot be written.
    bool start();

    // Stops the periodic writes and writes the figures as they end; false,
    // having said why on stderr, where that fails.
    bool writeLast();

private:
    QByteArray text() const;

    const RecordOptions m_options;
    const QList<const InstrumentRun *> m_runs;
    MetricsFile *m_file;
    QTimer *m_timer;
    bool m_failing = false; // a failing write is said once, not every interval
};
