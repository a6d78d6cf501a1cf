#pragma once

#include "LatencyHistogram.h"

#include <QtGlobal>

#include <chrono>
#include <optional>
#include <vector>

// What happened when, over a run of any length: a summary for each interval
// of the run (its cycles, lost cycles, late replies and cycle times), and
// every outage, a stretch in which the instrument did not answer. Times are
// since the run's first cycle started, on the cycle's clock.
class RunTimeline
{
public:
    using Duration = std::chrono::nanoseconds;

    // Cycles lost in a row that make an outage.
    static constexpr int lostInARow = 3;
    // Beyond these, outages and intervals are counted and not listed: a
    // year of minutes, and an outage for every minute of a week.
    static constexpr std::size_t intervalsKept = 527'040;
    static constexpr std::size_t outagesKept = 10'080;

    struct Interval
    {
        Duration start {};
        quint64 cycles = 0;
        quint64 lost = 0;
        quint64 late = 0;
        // Of the cycles answered; none where no cycle was.
        std::optional<Duration> p50, p99, max;
    };

    struct Outage
    {
        Duration start {}; // when its first lost cycle started
        Duration end {}; // when its last lost cycle ended: the next was answered
        quint64 lost = 0;
        bool open = false; // the run ended during it
    };

    // What the cycle just added did to the outages.
    enum class Change { None, OutageStarted, OutageEnded };

    explicit RunTimeline(Duration interval);

    // The next cycle, in order.
    Change add(Duration start, Duration length, bool lost);
    // A late reply, counted in the interval under way.
    void addLate();
    // The run has ended at `end`: the interval under way is kept, and an
    // outage under way is kept as open.
    void finish(Duration end);

    Duration interval() const { return m_interval; }
    const std::vector<Interval> &intervals() const { return m_intervals; }
    const std::vector<Outage> &outages() const { return m_outages; }
    quint64 intervalsNotKept() const { return m_intervalsNotKept; }
    quint64 outagesNotKept() const { return m_outagesNotKept; }
    // The outage under way, once it has lasted lostInARow cycles.
    std::optional<Outage> current() const;

private:
    void closeInterval();
    void keep(const Outage &outage);

    Duration m_interval;
    std::vector<Interval> m_intervals;
    Interval m_now; // the interval under way
    LatencyHistogram m_nowTimes;
    bool m_started = false;
    std::vector<Outage> m_outages;
    Outage m_lostRun; // the lost cycles in a row so far
    quint64 m_intervalsNotKept = 0;
    quint64 m_outagesNotKept = 0;
    bool m_finished = false;
};
