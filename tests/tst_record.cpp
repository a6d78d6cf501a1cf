#include "CycleCsv.h"
#include "CycleSeries.h"
#include "LatencyHistogram.h"
#include "MeasurementCycle.h"
#include "PrometheusText.h"
#include "RunStatistics.h"

#include <QMap>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <numeric>

using namespace std::chrono;

// The recorder's figures: percentiles and counts at bounds from bounded
// buckets against exact ones, the series drawn across a long run, how times
// are written, and the figures as the lab's monitoring reads them.
class TestRecord : public QObject
{
    Q_OBJECT

private slots:
    void percentilesWithinResolution_data();
    void percentilesWithinResolution();
    void seriesStaysBoundedAndKeepsEveryCycle();
    void millisecondsKeepMicroseconds_data();
    void millisecondsKeepMicroseconds();
    void prometheusTextOfTwoInstruments();
};

void TestRecord::percentilesWithinResolution_data()
{
    QTest::addColumn<QList<qint64>>("valuesNs");
    QRandomGenerator random(7);
    QList<qint64> fine, wide, clusters, whole;
    for (int i = 0; i < 20000; ++i) {
        fine.append(random.bounded(5'000'000)); // up to 5 ms, below and above 2.048 ms
        // Log-uniform from 10 µs to 100 s.
        wide.append(qint64(std::pow(10.0, 4 + 7 * random.generateDouble())));
        clusters.append(i % 100 ? 1'000'000 + random.bounded(20'000) : 250'000'000);
        whole.append(qint64(1 + random.bounded(60)) * 1'000'000); // run times: whole ms
    }
    QTest::newRow("microseconds") << fine;
    QTest::newRow("ten microseconds to 100 s") << wide;
    QTest::newRow("a peak and a far tail") << clusters;
    QTest::newRow("whole milliseconds") << whole;
    QTest::newRow("one value") << QList<qint64> {38'000'000};
}

void TestRecord::percentilesWithinResolution()
{
    QFETCH(QList<qint64>, valuesNs);
    LatencyHistogram histogram;
    for (const qint64 v : std::as_const(valuesNs))
        histogram.add(nanoseconds(v));
    std::sort(valuesNs.begin(), valuesNs.end());

    QCOMPARE(histogram.count(), quint64(valuesNs.size()));
    QCOMPARE(histogram.min().count(), valuesNs.first());
    QCOMPARE(histogram.max().count(), valuesNs.last());
    const long double sum = std::accumulate(valuesNs.cbegin(), valuesNs.cend(), 0.0L);
    QVERIFY(std::abs(histogram.mean().count() - double(sum / valuesNs.size())) <= 1);
    const bool exactValues = QTest::currentDataTag() == QByteArray("whole milliseconds");
    for (const double p : {1.0, 50.0, 90.0, 99.0, 99.9, 100.0}) {
        // Nearest rank: the smallest value that p % of them do not exceed.
        const qint64 exact
            = valuesNs[std::max<qsizetype>(1, qsizetype(std::ceil(p / 100 * valuesNs.size()))) - 1];
        const qint64 got = histogram.percentile(p).count();
        const qint64 allowed = exactValues ? 0 : std::max<qint64>(1000, exact / 1000) + 500;
        QVERIFY2(
            std::abs(got - exact) <= allowed,
            qPrintable(QStringLiteral("p%1: %2 ns, exactly %3 ns").arg(p).arg(got).arg(exact)));
    }

    QVERIFY(std::abs(histogram.sum().count() - double(sum)) <= 1);
    // The counts exported at the ladder's bounds: never more than the values
    // at or below one, and short by no more than those within a microsecond
    // or 0.1 % below it.
    std::vector<LatencyHistogram::Duration> bounds;
    for (const double s : histogramBoundsSeconds())
        bounds.emplace_back(qint64(std::llround(s * 1e9)));
    const std::vector<quint64> counts = histogram.countsAtOrBelow(bounds);
    QCOMPARE(counts.size(), bounds.size());
    const auto countUpTo = [&valuesNs](double ns) {
        return quint64(std::upper_bound(valuesNs.cbegin(), valuesNs.cend(), qint64(ns))
                       - valuesNs.cbegin());
    };
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        const double b = double(bounds[i].count());
        const quint64 low = countUpTo(b * 0.999 - 1000), high = countUpTo(b);
        QVERIFY2(counts[i] >= low && counts[i] <= high,
                 qPrintable(QStringLiteral("at or below %1 ns: %2, exactly %3 to %4")
                                .arg(b)
                                .arg(counts[i])
                                .arg(low)
                                .arg(high)));
    }
}

void TestRecord::seriesStaysBoundedAndKeepsEveryCycle()
{
    CycleSeries series(64);
    const quint64 cycles = 1'000'003;
    for (quint64 n = 1; n <= cycles; ++n)
        series.add(microseconds(1000 + n % 777), n % 1000 == 0);

    const auto &points = series.points();
    QVERIFY(points.size() <= 64 && points.size() > 16);
    quint64 covered = 0, measured = 0;
    nanoseconds low = hours(1), high {};
    for (const CycleSeries::Point &p : points) {
        QCOMPARE(p.firstCycle, covered + 1); // in order, none skipped
        covered += p.cycles;
        measured += p.measured;
        low = std::min(low, p.min);
        high = std::max(high, p.max);
    }
    QCOMPARE(covered, cycles);
    QCOMPARE(measured, cycles - cycles / 1000);
    QCOMPARE(low, microseconds(1000));
    QCOMPARE(high, microseconds(1776));
}

void TestRecord::millisecondsKeepMicroseconds_data()
{
    QTest::addColumn<qint64>("ns");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("rounded to the microsecond") << qint64(1'234'567) << QByteArray("1.235");
    QTest::newRow("zero") << qint64(0) << QByteArray("0.000");
    QTest::newRow("below a millisecond, negative") << qint64(-400'000) << QByteArray("-0.400");
    QTest::newRow("negative") << qint64(-1'500'000) << QByteArray("-1.500");
    QTest::newRow("a day") << qint64(86'400'000'000'000) << QByteArray("86400000.000");
}

void TestRecord::millisecondsKeepMicroseconds()
{
    QFETCH(qint64, ns);
    QFETCH(QByteArray, text);
    QCOMPARE(millisecondsText(nanoseconds(ns)), text);
}

namespace {

// Prometheus's histogram_quantile over one instrument's buckets: the bucket
// the rank falls in, interpolated linearly within it.
double histogramQuantile(double q, const QList<std::pair<double, double>> &buckets)
{
    const double rank = q * buckets.last().second;
    double lowBound = 0, lowCount = 0;
    for (const auto &[bound, count] : buckets) {
        if (count >= rank)
            return std::isinf(bound)
                ? lowBound
                : lowBound + (bound - lowBound) * (rank - lowCount) / (count - lowCount);
        lowBound = bound;
        lowCount = count;
    }
    return lowBound;
}

} // namespace

// Two instruments, one answering and one whose last cycles were lost, one
// address with every character a label must escape: each family's header
// once before all its samples, the counters, and buckets from which
// histogram_quantile finds the recorder's own p50 and p99 within the
// ladder's 5 %.
void TestRecord::prometheusTextOfTwoInstruments()
{
    RunStatistics answering, silent;
    QRandomGenerator random(43);
    for (int n = 1; n <= 5000; ++n) {
        const int runMs = 20 + int(random.bounded(40)) + (n % 100 == 0 ? 300 : 0);
        const auto length = milliseconds(runMs) + microseconds(random.bounded(3000));
        answering.add({nanoseconds(0), length, milliseconds(100) + microseconds(n % 700), 100,
                       quint32(runMs), n % 250 == 0});
    }
    for (int n = 1; n <= 10; ++n)
        silent.add({nanoseconds(0), milliseconds(30), std::nullopt, 5, std::nullopt, n > 7});
    silent.addReply(true);
    const QString oddAddress = QStringLiteral("a\\b\"c\nd");
    const QByteArray text = prometheusText(
        {QStringLiteral("1.2.3"), 100, QStringLiteral("normal"), 15},
        {{QStringLiteral("10.1.2.3"), answering, true}, {oddAddress, silent, false}},
        std::chrono::system_clock::from_time_t(1'700'000'000));

    QStringList families;
    QMap<QString, QString> samples; // name{labels} -> value
    QString family;
    for (const QString &line :
         QString::fromUtf8(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line.startsWith(QLatin1String("# TYPE "))) {
            family = line.section(QLatin1Char(' '), 2, 2);
            QVERIFY2(!families.contains(family), qPrintable(family));
            families.append(family);
            continue;
        }
        if (line.startsWith(QLatin1Char('#'))) {
            QVERIFY(line.startsWith(QLatin1String("# HELP ")));
            continue;
        }
        const qsizetype space = line.lastIndexOf(QLatin1Char(' '));
        QVERIFY2(line.startsWith(family), qPrintable(line)); // under its own header
        samples.insert(line.left(space), line.mid(space + 1));
    }
    QCOMPARE(families,
             QStringList({"vantrel_recorder_info", "vantrel_metrics_updated_timestamp_seconds",
                          "vantrel_metrics_interval_seconds", "vantrel_cycles_total",
                          "vantrel_cycles_lost_total", "vantrel_replies_late_total",
                          "vantrel_instrument_up", "vantrel_cycle_time_seconds",
                          "vantrel_run_time_seconds", "vantrel_wait_error_seconds"}));
    QCOMPARE(samples.value(
                 R"(vantrel_recorder_info{version="1.2.3",wait_ms="100",scheduling="normal"})"),
             "1");
    QCOMPARE(samples.value("vantrel_metrics_updated_timestamp_seconds"), "1700000000");
    QCOMPARE(samples.value("vantrel_metrics_interval_seconds"), "15");
    const QString a = R"({instrument="10.1.2.3"})", b = R"({instrument="a\\b\"c\nd"})";
    QCOMPARE(samples.value("vantrel_cycles_total" + a), "5000");
    QCOMPARE(samples.value("vantrel_cycles_lost_total" + a), "20");
    QCOMPARE(samples.value("vantrel_cycles_total" + b), "10");
    QCOMPARE(samples.value("vantrel_cycles_lost_total" + b), "3");
    QCOMPARE(samples.value("vantrel_replies_late_total" + b), "1");
    QCOMPARE(samples.value("vantrel_instrument_up" + a), "1");
    QCOMPARE(samples.value("vantrel_instrument_up" + b), "0");

    const std::pair<QString, const LatencyHistogram *> histograms[] = {
        {"vantrel_cycle_time_seconds", &answering.cycleTime},
        {"vantrel_run_time_seconds", &answering.runTime},
        {"vantrel_wait_error_seconds", &answering.waitError},
    };
    const QRegularExpression bucket(R"re(_bucket\{instrument="10\.1\.2\.3",le="([^"]+)"\}$)re");
    for (const auto &[name, histogram] : histograms) {
        QList<std::pair<double, double>> buckets;
        for (auto s = samples.cbegin(); s != samples.cend(); ++s) {
            const auto match = bucket.match(s.key());
            if (s.key().startsWith(name) && match.hasMatch())
                buckets.append({match.captured(1) == "+Inf" ? qInf() : match.captured(1).toDouble(),
                                s.value().toDouble()});
        }
        std::sort(buckets.begin(), buckets.end());
        QCOMPARE(buckets.size(), qsizetype(histogramBoundsSeconds().size() + 1));
        for (qsizetype i = 1; i < buckets.size(); ++i)
            QVERIFY(buckets[i].second >= buckets[i - 1].second); // cumulative
        QCOMPARE(buckets.last().second, double(histogram->count()));
        QCOMPARE(samples.value(name + "_count" + a).toDouble(), double(histogram->count()));
        QVERIFY(
            std::abs(samples.value(name + "_sum" + a).toDouble() - histogram->sum().count() / 1e9)
            < 1e-9);
        for (const double p : {50.0, 99.0}) {
            const double own = histogram->percentile(p).count() / 1e9;
            const double got = histogramQuantile(p / 100, buckets);
            QVERIFY2(std::abs(got - own) <= own * 0.05 + 1e-6,
                     qPrintable(QStringLiteral("%1 p%2: %3 s from the buckets, %4 s the recorder's")
                                    .arg(name)
                                    .arg(p)
                                    .arg(got)
                                    .arg(own)));
        }
    }
}

QTEST_APPLESS_MAIN(TestRecord)
#include "tst_record.moc"
