#pragma once

#include "Realtime.h"
#include "RecordOptions.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <optional>
#include <vector>

struct RunStatistics;
class RunTimeline;

// Where and how a run was made, for its record.
struct RunContext
{
    QString version;
    QDateTime start; // the first counted cycle's "XR", on the wall clock
    std::chrono::nanoseconds duration {}; // to the last one's end, on the cycle's clock
    QString host;
    RecordOptions options;
    std::optional<RealtimeOutcome> scheduling; // none while still asked for

    // The wall-clock time `sinceStart` after the start.
    QDateTime at(std::chrono::nanoseconds sinceStart) const;
};

// One instrument's part of a run, for its entry in the record.
struct InstrumentFigures
{
    Remote where;
    const RunStatistics *stats;
    const RunTimeline *timeline;
    quint64 warmupCycles = 0; // run and counted nowhere
};

// The run's record, format 1: documented field by field in docs/recorder.md.
// Names and units never change within a format. The run's context once, then
// an entry for each instrument, in the order given.
constexpr int runRecordFormat = 1;
QJsonObject runRecord(const RunContext &context, const std::vector<InstrumentFigures> &instruments);

// The record as written: its fields in a fixed order, the context first,
// one line each, and one line a row of its tables; each instrument's entry
// likewise, indented.
QByteArray runRecordText(const QJsonObject &record);

// Written whole or not at all: a run killed while it writes leaves the file
// that was there before, or none. Returns false, with the reason, where it
// cannot be written.
bool saveRunRecord(const QJsonObject &record, const QString &path, QString &error);

// ISO 8601 to the millisecond, with the zone's offset: 2026-12-13T14:30:05.123+01:00.
QString wallClockText(const QDateTime &time);
// Milliseconds as a JSON number, to the microsecond.
double jsonMilliseconds(std::chrono::nanoseconds value);
