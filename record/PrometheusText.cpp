/*
 * Builds the Prometheus text for a textfile collector. It writes the recorder's info and timing
 * gauges, then three counter families, an up gauge and three latency histograms, each family's
 * HELP and TYPE once, followed by one sample per instrument. Every histogram uses one fixed ladder
 * of bounds. The ladder is built once as doubles rounded to three significant digits, then used
 * both as durations, to count against, and as `le` label text. That way a bucket is spelled the
 * same in every write. Label values go through escapedLabelValue, and the whole text is returned
 * as one buffer for MetricsFile to write.
 */
#include "PrometheusText.h"

#include "RunStatistics.h"

#include <algorithm>
#include <cmath>
#include <functional>

using namespace std::chrono;

namespace {

// 48 steps a decade over 7 decades make 336 steps. k runs from 0 to 336 inclusive, so there are
// 337 bounds, from 1e-5 s up to 1e-5 × 10^7 = 100 s.
constexpr int boundsPerDecade = 48;
constexpr int decades = 7;

QByteArray secondsText(double seconds)
{
    // Round-trips a double: sums of nanoseconds over long runs keep them.
    return QByteArray::number(seconds, 'g', 15);
}

// The bound's label exactly as the ladder spells it, so that every write
// and every recorder gives the same `le` for the same bucket.
QByteArray boundText(double seconds)
{
    // Three significant digits, so the first step up, 1e-5 × 10^(1/48) ≈ 1.0491e-5, is written
    // "1.05e-05", and 1e-4 is written "0.0001".
    return QByteArray::number(seconds, 'g', 3);
}

QByteArray label(const char *name, const QString &value)
{
    // Gives name="value" with the value escaped, ready to join into the braces of a sample line.
    return QByteArray(name) + "=\"" + escapedLabelValue(value) + '"';
}

// One metric family's header fields. They point at string literals, which last for the whole
// program.
struct Family
{
    const char *name;
    const char *type;
    const char *help;
};

void writeHeader(QByteArray &out, const Family &family)
{
    out += QByteArray("# HELP ") + family.name + ' ' + family.help + '\n';
    out += QByteArray("# TYPE ") + family.name + ' ' + family.type + '\n';
}

// `instrument` arrives as the formatted instrument="…" pair. Each bound's line carries the count
// of samples at or below it, which makes the buckets cumulative as the format needs. The +Inf
// bucket and _count both carry the total count, and _sum is written in seconds.
void writeHistogram(QByteArray &out, const char *name, const QByteArray &instrument,
                    const LatencyHistogram &histogram)
{
    // The ladder as durations and as labels, made once: the text is made
    // on the measuring thread, and every write is the same ladder.
    static const auto [boundDurations, boundLabels] = [] {
        std::vector<LatencyHistogram::Duration> durations;
        std::vector<QByteArray> labels;
        for (const double s : histogramBoundsSeconds()) {
            // Seconds become whole nanoseconds, the unit the _sum line divides back out by 1e9.
            // For example, 1.05e-05 s becomes 10500.
            durations.emplace_back(qint64(std::llround(s * 1e9)));
            // Each tail ends with the closing brace and a space, so a bucket line is just the
            // start, the tail and the count.
            labels.push_back(",le=\"" + boundText(s) + "\"} ");
        }
        return std::pair {durations, labels};
    }();
    // One count per bound, read in step with boundLabels by index, so the counts must not
    // outnumber the ladder.
    const std::vector<quint64> counts = histogram.countsAtOrBelow(boundDurations);
    const QByteArray start = QByteArray(name) + "_bucket{" + instrument;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        out += start;
        out += boundLabels[i];
        out += QByteArray::number(counts[i]);
        out += '\n';
    }
    out += QByteArray(name) + "_bucket{" + instrument + ",le=\"+Inf\"} "
        + QByteArray::number(histogram.count()) + '\n';
    out += QByteArray(name) + "_sum{" + instrument + "} "
        + secondsText(histogram.count() ? histogram.sum().count() / 1e9 : 0.0) + '\n';
    out += QByteArray(name) + "_count{" + instrument + "} " + QByteArray::number(histogram.count())
        + '\n';
}

} // namespace

// Each bound is made by the formula, then passed through boundText and read back. The double
// therefore equals exactly what its `le` label says, so a reader that parses the label gets the
// value that was counted against. For example, k = 1 gives 1.0491e-5, which is stored as 1.05e-5.
// The static is filled on the first call and reused afterwards.
const std::vector<double> &histogramBoundsSeconds()
{
    static const std::vector<double> bounds = [] {
        std::vector<double> b;
        for (int k = 0; k <= boundsPerDecade * decades; ++k)
            b.push_back(boundText(1e-5 * std::pow(10.0, double(k) / boundsPerDecade)).toDouble());
        return b;
    }();
    return bounds;
}

// Works on UTF-8 bytes. Backslash, double quote and newline get a backslash escape, and every
// other byte, multibyte characters included, passes through unchanged. For example, a"b becomes
// a\"b.
QByteArray escapedLabelValue(const QString &value)
{
    QByteArray out;
    for (const char c : value.toUtf8()) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

QByteArray prometheusText(const RecorderInfo &recorder,
                          const std::vector<InstrumentMetrics> &instruments,
                          system_clock::time_point now)
{
    QByteArray out;
    // About 78 KB an instrument: grown once, not line by line.
    out.reserve(qsizetype(80 * 1024 * std::max<std::size_t>(1, instruments.size())));
    writeHeader(out,
                {"vantrel_recorder_info", "gauge",
                 "The recorder writing these figures: its version, its wait between "
                 "\"XR\" and \"C1\", and its thread's scheduling."});
    // The info gauge's value is always 1; what it says is in its labels.
    out += "vantrel_recorder_info{" + label("version", recorder.version) + ','
        + label("wait_ms", QString::number(recorder.waitMs)) + ','
        + label("scheduling", recorder.scheduling) + "} 1\n";
    writeHeader(out,
                {"vantrel_metrics_updated_timestamp_seconds", "gauge",
                 "When the recorder last wrote these figures, in seconds since 1970."});
    // Seconds since the epoch, fractional part included, written with 15 significant digits.
    out += "vantrel_metrics_updated_timestamp_seconds "
        + secondsText(duration<double>(now.time_since_epoch()).count()) + '\n';
    writeHeader(out,
                {"vantrel_metrics_interval_seconds", "gauge",
                 "How often the recorder writes these figures."});
    out += "vantrel_metrics_interval_seconds " + QByteArray::number(recorder.intervalS) + '\n';

    // Each family's samples follow its header together, instrument by
    // instrument, as the format requires.
    using Count = std::function<quint64(const RunStatistics &)>;
    // Each counter family is paired with the statistic it reads. The loop below writes the header,
    // then every instrument's line, so no family's samples are split.
    const std::pair<Family, Count> counters[] = {
        {{"vantrel_cycles_total", "counter", "Measurement cycles ended, lost ones included."},
         [](const RunStatistics &s) { return s.cycles; }},
        {{"vantrel_cycles_lost_total", "counter",
          "Cycles whose replies did not all come within the reply time-out."},
         [](const RunStatistics &s) { return s.lost; }},
        {{"vantrel_replies_late_total", "counter",
          "Replies that came after the cycle they answered had ended, and were dropped."},
         [](const RunStatistics &s) { return s.late; }},
    };
    for (const auto &[family, count] : counters) {
        writeHeader(out, family);
        for (const InstrumentMetrics &i : instruments)
            out += QByteArray(family.name) + '{' + label("instrument", i.address) + "} "
                + QByteArray::number(count(i.stats)) + '\n';
    }
    writeHeader(out,
                {"vantrel_instrument_up", "gauge",
                 "1 while the instrument answers, 0 once its last cycles were all lost."});
    // 1 or 0 from the up flag each InstrumentMetrics carries.
    for (const InstrumentMetrics &i : instruments)
        out += "vantrel_instrument_up{" + label("instrument", i.address) + "} " + (i.up ? "1" : "0")
            + '\n';

    using Times = const LatencyHistogram RunStatistics::*;
    // Each family is paired with a pointer to a member of RunStatistics, so one loop serves all
    // three histograms through `stats.*times`.
    const std::pair<Family, Times> histograms[] = {
        {{"vantrel_cycle_time_seconds", "histogram",
          "From \"XR\" to the last reply of cycles whose replies all came."},
         &RunStatistics::cycleTime},
        {{"vantrel_run_time_seconds", "histogram",
          "The run time the instrument's timer reports for each cycle."},
         &RunStatistics::runTime},
        {{"vantrel_wait_error_seconds", "histogram",
          "From \"XR\" to \"C1\", less the wait asked for."},
         &RunStatistics::waitError},
    };
    for (const auto &[family, times] : histograms) {
        writeHeader(out, family);
        for (const InstrumentMetrics &i : instruments)
            writeHistogram(out, family.name, label("instrument", i.address), i.stats.*times);
    }
    return out;
}
