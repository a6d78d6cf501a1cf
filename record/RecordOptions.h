#pragma once

#include "InstrumentLink.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// What one run of the recorder is asked to do; from its command line.
struct RecordOptions
{
    // One or more, each once; no default, so nothing is sent unasked.
    QList<Remote> instruments;
    int waitMs = 100;
    qint64 cycles = 0; // 0: no limit
    double durationS = 0; // 0: no limit
    QString csvPath;
    QString plotPath;
    QString metricsPath; // the Prometheus text format, for a textfile collector
    int intervalS = 60; // how often interval figures are taken: JSON intervals, metrics
    int replyTimeoutMs = 1000;
    QString jsonPath; // the run's record, written at the end
    qint64 warmupCycles = 0; // run first, counted nowhere
    bool quiet = false;
};

// What the command line came to: options to run with, or text to print and
// the exit status to end with (0 for --help and --version, 2 for a bad
// command line, with one line saying which option and why).
struct ParsedCommandLine
{
    std::optional<RecordOptions> options;
    QString message;
    int status = 0;

    bool drawsPlot() const { return options && !options->plotPath.isEmpty(); }
};

// The most instruments one run measures.
constexpr int maxInstruments = 64;

// How an instrument is named in the record's rows and files: ADDRESS:PORT.
QString instrumentName(const Remote &instrument);

ParsedCommandLine parseRecordOptions(const QStringList &arguments);
