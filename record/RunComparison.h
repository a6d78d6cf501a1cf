#pragma once

#include <QtGlobal>

#include <vector>

// Whether two runs' distributions of one measured time differ, from their
// histograms alone: a rank test (Mann-Whitney U, ties corrected) for whether
// they differ at all, Holm's correction over the figures compared at once,
// and a least shift at the median for whether the difference matters to a
// lab. See docs/recorder.md, "Comparing runs".

// One bucket of a run's histogram: values in [lowUs, highUs).
struct HistogramBucket
{
    qint64 lowUs;
    qint64 highUs;
    quint64 count;
};

struct RankTest
{
    double u = 0; // of the first run: pairs in which its value is the larger, ties half
    double z = 0; // the normal approximation's, continuity corrected; > 0: the second is larger
    double p = 1; // two-sided
};

// Buckets in any order; the same value range in both is one value, tied.
RankTest mannWhitney(const std::vector<HistogramBucket> &a, const std::vector<HistogramBucket> &b);

// Holm's step-down over `p`: which hypotheses are rejected with a
// family-wise error rate of at most `alpha`.
std::vector<bool> holmRejects(const std::vector<double> &p, double alpha);

// The family-wise error rate: "differs" on a difference that is not there
// at most once in a hundred comparisons of two runs.
constexpr double comparisonAlpha = 0.01;
// The least shift at the median that counts: 1 % of the first run's, and
// never less than 2 µs, twice the histogram's finest resolution.
constexpr double leastRelativeShift = 0.01;
constexpr double leastShiftMs = 0.002;

// One measured time of both runs.
struct ComparedFigure
{
    std::vector<HistogramBucket> a, b;
    double p50AMs = 0, p50BMs = 0;
};

struct FigureVerdict
{
    bool compared = false; // both runs have values
    RankTest test;
    double pLimit = 0; // Holm's limit this p was held to
    bool significant = false;
    bool shiftMatters = false;
    bool differs = false; // both
};

// Each figure's verdict, Holm's correction taken over those compared.
std::vector<FigureVerdict> compareFigures(const std::vector<ComparedFigure> &figures);
