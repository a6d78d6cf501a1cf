/*
 * Keeps the cycle time of a run as a bounded list of points, each summing consecutive cycles. add
 * folds each cycle into the last point, opening a new one once that point is full. When the list
 * reaches capacity, halve first merges neighbouring pairs, doubling the cycles a point covers.
 * merge is shared by both and expects its arguments in run order.
 */
#include "CycleSeries.h"

#include <algorithm>

namespace {

// Min and max come only from measured cycles, so a lost cycle's zero never lowers a point's min;
// `from` stays with the first cycle that was added.
void merge(CycleSeries::Point &into, const CycleSeries::Point &from)
{
    if (from.measured) {
        into.min = into.measured ? std::min(into.min, from.min) : from.min;
        into.max = into.measured ? std::max(into.max, from.max) : from.max;
    }
    into.from = into.cycles ? into.from : from.from;
    into.to = from.to;
    into.cycles += from.cycles;
    into.measured += from.measured;
    into.sum += from.sum;
}

} // namespace

CycleSeries::CycleSeries(std::size_t capacity)
    : m_capacity(std::max<std::size_t>(capacity, 2) & ~std::size_t(1))
{
    m_points.reserve(m_capacity);
}

void CycleSeries::add(Duration start, Duration cycleTime, bool lost)
{
    ++m_cycles;
    if (m_points.empty() || m_points.back().cycles == m_perPoint) {
        if (m_points.size() == m_capacity)
            halve();
        // After halving, every point holds the new per-point count, so this opens a fresh point.
        if (m_points.empty() || m_points.back().cycles == m_perPoint)
            m_points.push_back({m_cycles, 0, 0, {}, {}, {}, {}, {}});
    }
    const Point one {m_cycles,          1,         lost ? 0u : 1u, start,
                     start + cycleTime, cycleTime, cycleTime,      lost ? Duration {} : cycleTime};
    merge(m_points.back(), one);
}

void CycleSeries::halve()
{
    // Full, every point full: each pair becomes one point of twice the cycles.
    for (std::size_t i = 0; i < m_points.size() / 2; ++i) {
        Point pair = m_points[2 * i];
        merge(pair, m_points[2 * i + 1]);
        m_points[i] = pair;
    }
    m_points.resize(m_points.size() / 2);
    m_perPoint *= 2;
}
