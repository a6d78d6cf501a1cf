#pragma once

#include <QtGlobal>

#include <chrono>
#include <functional>
#include <vector>

// The spread of one measured time over a run of any length, in memory that
// does not grow: log-linear buckets of 1 µs up to 2.048 ms and of under
// 0.1 % of the value above (34,816 buckets, up to 2^43 µs, 101.8 days;
// longer times share the last bucket). Minimum, maximum and mean are exact;
// a percentile is the mean of the bucket its rank falls in, within 0.1 % of
// the true one, and exact where the bucket holds one value only, as with
// whole milliseconds.
class LatencyHistogram
{
public:
    using Duration = std::chrono::nanoseconds;

    LatencyHistogram();

    // Below zero counts as zero.
    void add(Duration value);

    quint64 count() const { return m_count; }
    // Each asked for only once count() > 0.
    Duration min() const { return m_min; }
    Duration max() const { return m_max; }
    Duration mean() const;
    // The sample standard deviation (n - 1), exact as the mean is; 0 for
    // one value.
    Duration standardDeviation() const;
    // Of every value added, exactly; zero while count() is 0.
    Duration sum() const;
    // The nearest-rank percentile, 0 < p <= 100: the smallest value that at
    // least p % of the values do not exceed, to the bucket's resolution.
    Duration percentile(double p) const;

    // How many values are at or below each of `bounds` (ascending): never
    // more than there are, and fewer by at most those within a microsecond
    // below the bound, or within 0.1 % of it above 2.048 ms, since a bucket
    // a bound cuts counts as above it. One pass, for exporting the spread.
    std::vector<quint64> countsAtOrBelow(const std::vector<Duration> &bounds) const;

    // Every bucket holding values, in order: its lowest and highest value
    // and how many it holds.
    void forEachBucket(
        const std::function<void(Duration low, Duration high, quint64 count)> &visit) const;

private:
    std::vector<quint64> m_buckets;
    std::vector<quint64> m_bucketSumsUs;
    quint64 m_count = 0;
    long double m_sumNs = 0;
    long double m_sumSquaresNs2 = 0;
    Duration m_min {};
    Duration m_max {};
};
