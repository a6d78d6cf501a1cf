#include "RunComparison.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

RankTest mannWhitney(const std::vector<HistogramBucket> &a, const std::vector<HistogramBucket> &b)
{
    // Each distinct bucket is a group of tied values: counts of each run in it.
    std::map<std::pair<qint64, qint64>, std::pair<long double, long double>> groups;
    for (const HistogramBucket &bucket : a)
        groups[{bucket.lowUs, bucket.highUs}].first += bucket.count;
    for (const HistogramBucket &bucket : b)
        groups[{bucket.lowUs, bucket.highUs}].second += bucket.count;
    long double n1 = 0, n2 = 0;
    for (const auto &[range, counts] : groups) {
        n1 += counts.first;
        n2 += counts.second;
    }
    RankTest result;
    if (n1 == 0 || n2 == 0)
        return result;
    const long double n = n1 + n2;
    // The first run's rank sum, each group at its mean rank, and the ties'
    // correction to the variance.
    long double below = 0, rankSum = 0, ties = 0;
    for (const auto &[range, counts] : groups) {
        const long double t = counts.first + counts.second;
        rankSum += counts.first * (below + (t + 1) / 2);
        ties += t * t * t - t;
        below += t;
    }
    const long double u = rankSum - n1 * (n1 + 1) / 2;
    const long double variance = n1 * n2 / 12 * ((n + 1) - ties / (n * (n - 1)));
    result.u = double(u);
    if (variance <= 0)
        return result; // every value tied: nothing to tell them apart
    const long double centred = n1 * n2 / 2 - u; // > 0 where the second run's are larger
    const long double corrected = std::max<long double>(std::abs(centred) - 0.5L, 0);
    result.z = double(std::copysign(corrected, centred) / std::sqrt(variance));
    result.p = std::erfc(std::abs(result.z) / std::sqrt(2.0));
    return result;
}

std::vector<bool> holmRejects(const std::vector<double> &p, double alpha)
{
    std::vector<std::size_t> order(p.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&p](std::size_t i, std::size_t j) { return p[i] < p[j]; });
    std::vector<bool> rejected(p.size(), false);
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (p[order[k]] > alpha / double(order.size() - k))
            break;
        rejected[order[k]] = true;
    }
    return rejected;
}

std::vector<FigureVerdict> compareFigures(const std::vector<ComparedFigure> &figures)
{
    std::vector<FigureVerdict> verdicts(figures.size());
    std::vector<double> p;
    std::vector<std::size_t> which;
    const auto counted = [](const std::vector<HistogramBucket> &buckets) {
        return std::any_of(buckets.cbegin(), buckets.cend(),
                           [](const HistogramBucket &b) { return b.count > 0; });
    };
    for (std::size_t i = 0; i < figures.size(); ++i) {
        const ComparedFigure &f = figures[i];
        FigureVerdict &v = verdicts[i];
        v.compared = counted(f.a) && counted(f.b);
        if (!v.compared)
            continue;
        v.test = mannWhitney(f.a, f.b);
        const double least = std::max(leastRelativeShift * std::abs(f.p50AMs), leastShiftMs);
        // A hair under the least, as the figures are kept to the microsecond.
        v.shiftMatters = std::abs(f.p50BMs - f.p50AMs) >= least * (1 - 1e-9);
        p.push_back(v.test.p);
        which.push_back(i);
    }
    const std::vector<bool> rejected = holmRejects(p, comparisonAlpha);
    // Holm's limit for each: alpha over the hypotheses left at its step.
    std::vector<std::size_t> order(p.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&p](std::size_t i, std::size_t j) { return p[i] < p[j]; });
    for (std::size_t k = 0; k < order.size(); ++k) {
        FigureVerdict &v = verdicts[which[order[k]]];
        v.pLimit = comparisonAlpha / double(order.size() - k);
        v.significant = rejected[order[k]];
        v.differs = v.significant && v.shiftMatters;
    }
    return verdicts;
}
