#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <vector>

struct RunStatistics;

// One instrument as the lab's monitoring sees it: its address, the label
// that tells it from the others, and what has been measured of it.
struct InstrumentMetrics
{
    QString address;
    const RunStatistics &stats;
    // Answering now: the last cycles were not all lost.
    bool up;
};

// The recorder itself, for the info metric.
struct RecorderInfo
{
    QString version;
    int waitMs;
    QString scheduling;
    int intervalS; // how often the figures are written
};

// The histograms' fixed `le` bounds, in seconds: 48 a decade, each under 5 %
// above the one before, from 10 µs to 100 s, rounded to three digits. Fixed
// so that buckets add up across time and instruments; fine enough that
// histogram_quantile lands within 5 % of the recorder's own percentiles.
const std::vector<double> &histogramBoundsSeconds();

// A label value as the text format writes it between quotes.
QByteArray escapedLabelValue(const QString &value);

// The Prometheus text exposition format (version 0.0.4) for a textfile
// collector: each family's HELP and TYPE once, then its samples for every
// instrument. `now` is when the figures were taken.
QByteArray prometheusText(const RecorderInfo &recorder,
                          const std::vector<InstrumentMetrics> &instruments,
                          std::chrono::system_clock::time_point now);
