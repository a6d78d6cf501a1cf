#include "LatencyHistogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace {

// Whole microseconds below 2^(subBits + 1); above, 2^subBits buckets in each
// doubling, so a bucket is never wider than 1/1024 of its values.
constexpr int subBits = 10;
constexpr quint64 subCount = quint64(1) << subBits;
constexpr quint64 linearLimit = 2 * subCount;
constexpr int topBit = 42; // 2^43 µs, 101 days: anything longer shares the last doubling
constexpr std::size_t bucketCount = linearLimit + (topBit - subBits) * subCount;

std::size_t bucketOf(quint64 us)
{
    if (us < linearLimit)
        return std::size_t(us);
    const int bit = std::min(int(std::bit_width(us)) - 1, topBit);
    const int shift = bit - subBits;
    const quint64 sub = std::min(us >> shift, 2 * subCount - 1) - subCount;
    return std::size_t(linearLimit + quint64(bit - subBits - 1) * subCount + sub);
}

// The microseconds a bucket holds: [low, low + width).
struct Span
{
    quint64 low;
    quint64 width;
};

Span spanOf(std::size_t bucket)
{
    if (bucket < linearLimit)
        return {bucket, 1};
    const quint64 above = bucket - linearLimit;
    const int shift = int(above / subCount) + 1;
    return {(subCount + above % subCount) << shift, quint64(1) << shift};
}

} // namespace

LatencyHistogram::LatencyHistogram()
    : m_buckets(bucketCount, 0)
    , m_bucketSumsUs(bucketCount, 0)
{ }

void LatencyHistogram::add(Duration value)
{
    value = std::max(value, Duration::zero());
    const quint64 us = quint64((value.count() + 500) / 1000);
    const std::size_t bucket = bucketOf(us);
    ++m_buckets[bucket];
    m_bucketSumsUs[bucket] += us;
    m_min = m_count ? std::min(m_min, value) : value;
    m_max = m_count ? std::max(m_max, value) : value;
    m_sumNs += value.count();
    m_sumSquaresNs2 += (long double)value.count() * value.count();
    ++m_count;
}

LatencyHistogram::Duration LatencyHistogram::mean() const
{
    return Duration(qint64(std::llround(m_sumNs / m_count)));
}

LatencyHistogram::Duration LatencyHistogram::standardDeviation() const
{
    if (m_count < 2)
        return Duration::zero();
    // Squares about the mean, from the two sums; never below zero by rounding.
    const long double squares = m_sumSquaresNs2 - m_sumNs * m_sumNs / m_count;
    return Duration(qint64(std::llround(std::sqrt(std::max(squares, 0.0L) / (m_count - 1)))));
}

LatencyHistogram::Duration LatencyHistogram::sum() const
{
    return Duration(qint64(std::llround(m_sumNs)));
}

std::vector<quint64> LatencyHistogram::countsAtOrBelow(const std::vector<Duration> &bounds) const
{
    std::vector<quint64> counts(bounds.size(), m_count);
    quint64 seen = 0;
    std::size_t next = 0;
    for (std::size_t b = 0; b < m_buckets.size() && next < bounds.size(); ++b) {
        const Span span = spanOf(b);
        // A value kept as u µs was below u + 0.5 µs: the bucket is at or
        // below a bound only where its highest value was.
        const qint64 highestNs = qint64(span.low + span.width - 1) * 1000 + 500;
        while (next < bounds.size() && bounds[next].count() < highestNs)
            counts[next++] = seen;
        seen += m_buckets[b];
    }
    return counts;
}

LatencyHistogram::Duration LatencyHistogram::percentile(double p) const
{
    const quint64 rank = std::max<quint64>(1, quint64(std::ceil(p / 100.0 * m_count - 1e-9)));
    quint64 seen = 0;
    for (std::size_t b = 0; b < m_buckets.size(); ++b) {
        seen += m_buckets[b];
        if (seen >= rank) {
            const quint64 meanUs = (m_bucketSumsUs[b] + m_buckets[b] / 2) / m_buckets[b];
            return std::clamp(Duration(qint64(meanUs * 1000)), m_min, m_max);
        }
    }
    return m_max;
}

void LatencyHistogram::forEachBucket(
    const std::function<void(Duration low, Duration high, quint64 count)> &visit) const
{
    for (std::size_t b = 0; b < m_buckets.size(); ++b) {
        if (!m_buckets[b])
            continue;
        const Span span = spanOf(b);
        visit(Duration(qint64(span.low * 1000)), Duration(qint64((span.low + span.width) * 1000)),
              m_buckets[b]);
    }
}
