#pragma once

#include <QtGlobal>

#include <chrono>
#include <vector>

// The cycle time across a run of any length, for drawing against the time
// since its start, in memory that does
// not grow: consecutive cycles share a point, twice as many each time the
// points run out.
class CycleSeries
{
public:
    using Duration = std::chrono::nanoseconds;

    struct Point
    {
        quint64 firstCycle = 0; // numbered from 1
        quint64 cycles = 0; // how many it covers, lost ones included
        quint64 measured = 0; // of those, the ones not lost
        Duration from {}; // its first cycle's start, since the run's
        Duration to {}; // its last cycle's end, since the run's
        Duration min {};
        Duration max {};
        Duration sum {};
    };

    explicit CycleSeries(std::size_t capacity = 1024);

    // The next cycle, which started `start` after the first; `lost` ones
    // count but carry no time.
    void add(Duration start, Duration cycleTime, bool lost);

    const std::vector<Point> &points() const { return m_points; }
    // How many cycles a full point covers.
    quint64 cyclesPerPoint() const { return m_perPoint; }

private:
    void halve();

    std::size_t m_capacity;
    quint64 m_perPoint = 1;
    quint64 m_cycles = 0;
    std::vector<Point> m_points;
};
