/*
 * Buckets cycles, added in start order, into fixed intervals and follows runs of lost cycles. add
 * closes every interval the new start has passed before it counts the cycle, and it reports an
 * outage once when the streak reaches lostInARow and once when an answered cycle ends it. finish
 * closes the last interval and keeps an outage still under way. Past fixed caps, intervals and
 * outages are only counted.
 */
#include "RunTimeline.h"

#include <algorithm>

RunTimeline::RunTimeline(Duration interval)
    : m_interval(std::max(interval, Duration(1)))
{ }

RunTimeline::Change RunTimeline::add(Duration start, Duration length, bool lost)
{
    if (m_finished)
        return Change::None;
    // A cycle belongs to the interval it starts in; those it skips past,
    // with no cycle started in them, are kept empty.
    if (!m_started) {
        m_started = true;
        // Aligned down to a multiple of the interval: with 60 s intervals, a first start at 130 s
        // opens an interval at 120 s.
        m_now.start = start - start % m_interval;
    }
    // A gap of several intervals closes each of them in turn, with zero cycles and no times.
    while (start >= m_now.start + m_interval) {
        closeInterval();
        Interval next;
        next.start = m_now.start + m_interval;
        m_now = next;
    }
    ++m_now.cycles;
    if (lost) {
        ++m_now.lost;
        if (!m_lostRun.lost)
            m_lostRun.start = start;
        ++m_lostRun.lost;
        m_lostRun.end = start + length;
        // Equality reports the start only on the lostInARow-th loss, not again on each loss after
        // it.
        return m_lostRun.lost == lostInARow ? Change::OutageStarted : Change::None;
    }
    m_nowTimes.add(length);
    // A shorter streak is forgotten without being kept, though its losses stay counted in the
    // interval.
    const bool ended = m_lostRun.lost >= lostInARow;
    if (ended)
        keep(m_lostRun);
    m_lostRun = {};
    return ended ? Change::OutageEnded : Change::None;
}

void RunTimeline::addLate()
{
    if (!m_finished)
        ++m_now.late;
}

void RunTimeline::finish(Duration end)
{
    if (m_finished)
        return;
    m_finished = true;
    if (m_started)
        closeInterval();
    // The outage runs at least to the run's end, even if its last lost cycle ended earlier.
    if (m_lostRun.lost >= lostInARow) {
        m_lostRun.end = std::max(m_lostRun.end, end);
        m_lostRun.open = true;
        keep(m_lostRun);
    }
}

std::optional<RunTimeline::Outage> RunTimeline::current() const
{
    if (m_lostRun.lost < lostInARow)
        return std::nullopt;
    return m_lostRun;
}

void RunTimeline::closeInterval()
{
    if (m_nowTimes.count()) {
        m_now.p50 = m_nowTimes.percentile(50);
        m_now.p99 = m_nowTimes.percentile(99);
        m_now.max = m_nowTimes.max();
        m_nowTimes = LatencyHistogram();
    }
    if (m_intervals.size() < intervalsKept)
        m_intervals.push_back(m_now);
    else
        ++m_intervalsNotKept;
}

void RunTimeline::keep(const Outage &outage)
{
    if (m_outages.size() < outagesKept)
        m_outages.push_back(outage);
    else
        ++m_outagesNotKept;
}
