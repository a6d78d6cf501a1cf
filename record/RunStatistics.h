#pragma once

#include "CycleSeries.h"
#include "LatencyHistogram.h"

#include <optional>

struct CycleRecord;

// What a run has measured so far, in memory that does not grow with it. The
// times are those of the cycles whose replies all came; lost cycles are
// counted apart.
struct RunStatistics
{
    LatencyHistogram cycleTime;
    LatencyHistogram runTime;
    // From "XR" to "C1", less the wait.
    LatencyHistogram waitError;
    CycleSeries series;
    quint64 cycles = 0;
    quint64 lost = 0;
    // Lost since the last cycle whose replies all came: how long the
    // instrument has not been answering.
    quint64 lostInARow = 0;
    // Replies that came outside the cycle they answered, and were dropped.
    quint64 late = 0;
    // Whole, valid replies from the instrument, its own cycles' or late.
    quint64 replies = 0;

    // The first record added is the run's start, on the cycle's clock.
    std::optional<std::chrono::nanoseconds> origin;

    void add(const CycleRecord &record);
    void addReply(bool late);
};
