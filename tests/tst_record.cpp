/*
 * Checks the recorder's figures with Qt Test by driving each part with known input and comparing
 * its output with figures worked out independently. LatencyHistogram is filled with seeded values,
 * and its moments, percentiles and counts at bounds are set against exact ones taken from the
 * sorted values. CycleSeries, RunTimeline, millisecondsText and the run record's JSON are fed
 * scripted cycles and compared field by field. The run comparison is repeated over two hundred
 * seeded pairs per case to count how often it calls them different, and the plot is drawn
 * off-screen and its pixels measured. The Prometheus text is parsed back line by line so that
 * histogram_quantile over its buckets can be checked against the recorder's own percentiles.
 */
#include "CycleCsv.h"
#include "CyclePlot.h"
#include "CycleSeries.h"
#include "LatencyHistogram.h"
#include "MeasurementCycle.h"
#include "PrometheusText.h"
#include "RunComparison.h"
#include "RunRecord.h"
#include "RunStatistics.h"
#include "RunTimeline.h"

#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

using namespace std::chrono;

// The recorder's figures: percentiles and counts at bounds from bounded
// buckets against exact ones, the series drawn across a long run, how times
// are written, and the figures as the lab's monitoring reads them.
class TestRecord : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls each _data slot first and then runs the slot of the same name once per row it
    // added, fetching that row's columns with QFETCH.
    void percentilesWithinResolution_data();
    void percentilesWithinResolution();
    void seriesStaysBoundedAndKeepsEveryCycle();
    void millisecondsKeepMicroseconds_data();
    void millisecondsKeepMicroseconds();
    void outagesAndIntervals_data();
    void outagesAndIntervals();
    void recordOnTheWallClock_data();
    void recordOnTheWallClock();
    void rankTestAndHolm();
    void comparisonCalledRightly_data();
    void comparisonCalledRightly();
    void plotOverTime_data();
    void plotOverTime();
    void prometheusTextOfTwoInstruments();
};

void TestRecord::percentilesWithinResolution_data()
{
    QTest::addColumn<QList<qint64>>("valuesNs");
    // A fixed seed makes every run draw the same values, so a failing row fails the same way
    // again.
    QRandomGenerator random(7);
    QList<qint64> fine, wide, clusters, whole;
    for (int i = 0; i < 20000; ++i) {
        fine.append(random.bounded(5'000'000)); // up to 5 ms, below and above 2.048 ms
        // Log-uniform from 10 µs to 100 s.
        wide.append(qint64(std::pow(10.0, 4 + 7 * random.generateDouble())));
        // Every hundredth value (i = 0, 100, 200, ...) is 250 ms; the other 99 lie between 1 ms
        // and 1.02 ms, so 1 % sits in a far tail.
        clusters.append(i % 100 ? 1'000'000 + random.bounded(20'000) : 250'000'000);
        whole.append(qint64(1 + random.bounded(60)) * 1'000'000); // run times: whole ms
    }
    QTest::newRow("microseconds") << fine;
    QTest::newRow("ten microseconds to 100 s") << wide;
    QTest::newRow("a peak and a far tail") << clusters;
    QTest::newRow("whole milliseconds") << whole;
    // With a single value, the minimum, maximum and every percentile must be that value, and the
    // standard deviation zero.
    QTest::newRow("one value") << QList<qint64> {38'000'000};
}

void TestRecord::percentilesWithinResolution()
{
    QFETCH(QList<qint64>, valuesNs);
    LatencyHistogram histogram;
    for (const qint64 v : std::as_const(valuesNs))
        histogram.add(nanoseconds(v));
    // Sorted only after filling, so that the exact nearest-rank percentiles and countUpTo's binary
    // search below can read this list.
    std::sort(valuesNs.begin(), valuesNs.end());

    QCOMPARE(histogram.count(), quint64(valuesNs.size()));
    QCOMPARE(histogram.min().count(), valuesNs.first());
    QCOMPARE(histogram.max().count(), valuesNs.last());
    // Summed in long double, starting from 0.0L, so the reference figures carry more precision
    // than the results they are checked against to within 1 ns.
    const long double sum = std::accumulate(valuesNs.cbegin(), valuesNs.cend(), 0.0L);
    QVERIFY(std::abs(histogram.mean().count() - double(sum / valuesNs.size())) <= 1);
    long double squares = 0;
    for (const qint64 v : std::as_const(valuesNs))
        squares += (v - sum / valuesNs.size()) * (v - sum / valuesNs.size());
    // The sample standard deviation, divided by n - 1; the one-value row, where n - 1 would be
    // zero, takes 0.
    const double sd
        = valuesNs.size() > 1 ? double(std::sqrt(squares / (valuesNs.size() - 1))) : 0.0;
    // The tolerance is 1 ns, or one part in a billion of the deviation where that is larger. This
    // is far below any bucket's width, so the figure cannot come from the buckets.
    QVERIFY2(std::abs(histogram.standardDeviation().count() - sd) <= std::max(1.0, sd * 1e-9),
             qPrintable(QStringLiteral("sd %1 ns, exactly %2 ns")
                            .arg(histogram.standardDeviation().count())
                            .arg(sd)));
    // Whole-millisecond values must come back exactly, with no tolerance.
    const bool exactValues = QTest::currentDataTag() == QByteArray("whole milliseconds");
    // Nearest-rank index: with 20000 values, p 99.9 gives ceil(19980) - 1 = 19979 and p 1 gives
    // 199; with one value, ceil(0.01) = 1 gives index 0.
    for (const double p : {1.0, 50.0, 90.0, 99.0, 99.9, 100.0}) {
        // Nearest rank: the smallest value that p % of them do not exceed.
        const qint64 exact
            = valuesNs[std::max<qsizetype>(1, qsizetype(std::ceil(p / 100 * valuesNs.size()))) - 1];
        const qint64 got = histogram.percentile(p).count();
        // The tolerance is 1 µs or 0.1 % of the exact value, whichever is larger, plus half a
        // microsecond: 1 ms allows 1500 ns and 250 ms allows 250500 ns.
        const qint64 allowed = exactValues ? 0 : std::max<qint64>(1000, exact / 1000) + 500;
        QVERIFY2(
            std::abs(got - exact) <= allowed,
            qPrintable(QStringLiteral("p%1: %2 ns, exactly %3 ns").arg(p).arg(got).arg(exact)));
    }

    // The sum, like the mean, must be exact to 1 ns.
    QVERIFY(std::abs(histogram.sum().count() - double(sum)) <= 1);
    // The counts exported at the ladder's bounds: never more than the values
    // at or below one, and short by no more than those within a microsecond
    // or 0.1 % below it.
    std::vector<LatencyHistogram::Duration> bounds;
    // The exported bounds are in seconds; they are rounded to whole nanoseconds so they match the
    // integer values.
    for (const double s : histogramBoundsSeconds())
        bounds.emplace_back(qint64(std::llround(s * 1e9)));
    const std::vector<quint64> counts = histogram.countsAtOrBelow(bounds);
    QCOMPARE(counts.size(), bounds.size());
    // Counts the sorted values not above ns, via upper_bound, so a value equal to the bound is
    // included.
    const auto countUpTo = [&valuesNs](double ns) {
        return quint64(std::upper_bound(valuesNs.cbegin(), valuesNs.cend(), qint64(ns))
                       - valuesNs.cbegin());
    };
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        const double b = double(bounds[i].count());
        // For a 1 ms bound, low counts values up to 998000 ns and high those up to 1000000 ns, and
        // the exported count must lie between the two.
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
    // At most 64 points for over a million cycles, so the series has to merge neighbouring cycles
    // into shared points as it grows.
    CycleSeries series(64);
    const quint64 cycles = 1'000'003;
    // Cycle n starts at (n - 1) × 2 ms and lasts 1000 + n mod 777 µs. Every thousandth cycle
    // passes true, and the measured total below leaves those cycles out.
    for (quint64 n = 1; n <= cycles; ++n)
        series.add(microseconds(2000) * qint64(n - 1), microseconds(1000 + n % 777), n % 1000 == 0);

    const auto &points = series.points();
    // No more than 64 points, yet more than 16, so merging has not collapsed the series too far.
    QVERIFY(points.size() <= 64 && points.size() > 16);
    quint64 covered = 0, measured = 0;
    // low starts at an hour, above any length here, and high at zero, so the first point sets
    // both.
    nanoseconds low = hours(1), high {};
    for (const CycleSeries::Point &p : points) {
        QCOMPARE(p.firstCycle, covered + 1); // in order, none skipped
        // Its place in time: from its first cycle's start to its last one's end.
        QCOMPARE(p.from, microseconds(2000) * qint64(covered));
        // A point's last cycle is number covered + p.cycles, and its length uses that number mod
        // 777; hence the end adds (covered + p.cycles) % 777.
        QCOMPARE(p.to,
                 microseconds(2000) * qint64(covered + p.cycles - 1)
                     + microseconds(1000 + (covered + p.cycles) % 777));
        covered += p.cycles;
        measured += p.measured;
        low = std::min(low, p.min);
        high = std::max(high, p.max);
    }
    QCOMPARE(covered, cycles);
    // Of 1000003 cycles, 1000 are flagged (n = 1000 to 1000000), leaving 999003 measured.
    QCOMPARE(measured, cycles - cycles / 1000);
    // Lengths run from 1000 µs, where n mod 777 is 0, to 1776 µs, where it is 776; the points' min
    // and max must keep both ends.
    QCOMPARE(low, microseconds(1000));
    QCOMPARE(high, microseconds(1776));
}

void TestRecord::millisecondsKeepMicroseconds_data()
{
    QTest::addColumn<qint64>("ns");
    QTest::addColumn<QByteArray>("text");
    // 1234567 ns is 1234.567 µs, which rounds to 1235 µs and is written as 1.235 with three
    // decimals.
    QTest::newRow("rounded to the microsecond") << qint64(1'234'567) << QByteArray("1.235");
    QTest::newRow("zero") << qint64(0) << QByteArray("0.000");
    // A negative value under a millisecond keeps its minus sign before the zero.
    QTest::newRow("below a millisecond, negative") << qint64(-400'000) << QByteArray("-0.400");
    QTest::newRow("negative") << qint64(-1'500'000) << QByteArray("-1.500");
    // A day in nanoseconds, 8.64e13, is still written to the microsecond.
    QTest::newRow("a day") << qint64(86'400'000'000'000) << QByteArray("86400000.000");
}

void TestRecord::millisecondsKeepMicroseconds()
{
    QFETCH(qint64, ns);
    QFETCH(QByteArray, text);
    QCOMPARE(millisecondsText(nanoseconds(ns)), text);
}

void TestRecord::outagesAndIntervals_data()
{
    // One character a cycle: '.' answered, lasting 10 ms; 'L' lost, 200 ms;
    // 'X' lost, 2.5 s. Intervals of one second.
    QTest::addColumn<QString>("cycles");
    QTest::addColumn<QString>("changes"); // a character a cycle: S outage starts, E ends
    QTest::addColumn<QStringList>("outages"); // start-end ms, cycles lost, open
    QTest::addColumn<QStringList>("intervals"); // start s: cycles/lost, p50 and max ms
    // The two lost cycles never reach an outage, so no change is reported; the answered cycles
    // give a p50 and max of 10 ms.
    QTest::newRow("two lost in a row is no outage")
        << "..LL.."
        << "......" << QStringList {} << QStringList {"0: 6/2 10 10"};
    // Cycles start at 0, 10, 210, 410, 610 and 620 ms. The third loss in a row reports the start,
    // and the outage runs from the first lost cycle at 10 ms to the answered one at 610 ms. The
    // last lone L only adds to the interval's lost count.
    QTest::newRow("three lost and back")
        << ".LLL.L"
        << "...SE." << QStringList {"10-610 3"} << QStringList {"0: 6/4 10 10"};
    // The outage starting at 20 ms is still open when the run finishes at 820 ms, so its end is
    // the run's end and it holds all four lost cycles.
    QTest::newRow("open at the end, kept to the run's end")
        << "..LLLL"
        << "....S." << QStringList {"20-820 4 open"} << QStringList {"0: 6/4 10 10"};
    // Cycles start at 0, 10, 2510, 2520, 5020 and 7520 ms, and each counts in the interval of its
    // start. Seconds 1, 3, 4 and 6 appear as 0/0, intervals holding only lost cycles have no p50
    // or max, and the list ends at second 7 although the run finishes at 10.02 s.
    QTest::newRow("intervals without a cycle started in them are kept empty")
        << ".X.XXX"
        << ".....S" << QStringList {"2520-10020 3 open"}
        << QStringList {"0: 2/1 10 10", "1: 0/0", "2: 2/1 10 10", "3: 0/0",
                        "4: 0/0",       "5: 1/1", "6: 0/0",       "7: 1/1"};
}

void TestRecord::outagesAndIntervals()
{
    QFETCH(QString, cycles);
    QFETCH(QString, changes);
    QFETCH(QStringList, outages);
    QFETCH(QStringList, intervals);
    // One-second intervals; each cycle below starts where the previous one ended.
    RunTimeline timeline(seconds(1));
    nanoseconds at {};
    QString said;
    for (const QChar c : cycles) {
        const nanoseconds length = c == u'.' ? milliseconds(10)
            : c == u'L'                      ? milliseconds(200)
                                             : milliseconds(2500);
        // The third argument says whether the cycle was lost; add reports whether this cycle
        // started or ended an outage.
        const RunTimeline::Change change = timeline.add(at, length, c != u'.');
        said += change == RunTimeline::Change::OutageStarted ? u'S'
            : change == RunTimeline::Change::OutageEnded     ? u'E'
                                                             : u'.';
        at += length;
    }
    // Closes the run at the last cycle's end, which is also where an open outage's end is taken
    // from.
    timeline.finish(at);
    QCOMPARE(said, changes);
    QStringList gotOutages;
    for (const RunTimeline::Outage &o : timeline.outages())
        gotOutages.append(QStringLiteral("%1-%2 %3%4")
                              .arg(duration_cast<milliseconds>(o.start).count())
                              .arg(duration_cast<milliseconds>(o.end).count())
                              .arg(o.lost)
                              .arg(o.open ? " open" : ""));
    QCOMPARE(gotOutages, outages);
    QStringList gotIntervals;
    for (const RunTimeline::Interval &i : timeline.intervals()) {
        QString text = QStringLiteral("%1: %2/%3")
                           .arg(duration_cast<seconds>(i.start).count())
                           .arg(i.cycles)
                           .arg(i.lost);
        // An interval with no answered cycle has no p50, and then only its counts are written; max
        // is read only when p50 is present.
        if (i.p50)
            text += QStringLiteral(" %1 %2")
                        .arg(duration_cast<milliseconds>(*i.p50).count())
                        .arg(duration_cast<milliseconds>(*i.max).count());
        gotIntervals.append(text);
    }
    QCOMPARE(gotIntervals, intervals);
}

void TestRecord::recordOnTheWallClock_data()
{
    QTest::addColumn<QDateTime>("start");
    QTest::addColumn<QString>("startText");
    QTest::addColumn<QString>("outageText"); // 1.5 s later
    // The UTC row starts 0.75 s before midnight on the year's last day, so its outage 1.5 s later
    // falls in the next year.
    const QDate day(2026, 12, 31);
    QTest::newRow("UTC") << QDateTime(day, QTime(23, 59, 59, 250), QTimeZone(0))
                         << "2026-12-31T23:59:59.250+00:00"
                         << "2027-01-01T00:00:00.750+00:00";
    // Offsets are given in seconds: 5 × 3600 + 1800 must be written as +05:30, keeping the half
    // hour.
    QTest::newRow("east, half an hour") << QDateTime(day, QTime(8, 0), QTimeZone(5 * 3600 + 1800))
                                        << "2026-12-31T08:00:00.000+05:30"
                                        << "2026-12-31T08:00:01.500+05:30";
    QTest::newRow("west") << QDateTime(day, QTime(8, 0), QTimeZone(-3 * 3600))
                          << "2026-12-31T08:00:00.000-03:00"
                          << "2026-12-31T08:00:01.500-03:00";
}

void TestRecord::recordOnTheWallClock()
{
    QFETCH(QDateTime, start);
    QFETCH(QString, startText);
    QFETCH(QString, outageText);
    // Six cycles of 0.5 s, three of them lost, after a run's start at 7 s on
    // the cycle's clock.
    RunStatistics stats;
    RunTimeline timeline(seconds(2));
    for (int n = 0; n < 6; ++n) {
        const bool lost = n >= 3;
        // The optional fifth member is present only for answered cycles, and it is what sets the
        // run_time maximum of 40 ms checked below.
        const CycleRecord record {seconds(7) + milliseconds(500) * n,
                                  milliseconds(500),
                                  milliseconds(10),
                                  10,
                                  lost ? std::nullopt : std::optional<quint32>(40),
                                  lost};
        stats.add(record);
        // The timeline counts from the run's origin, which stats holds after its first add.
        // Subtracting it moves the lost cycles to 1.5, 2.0 and 2.5 s.
        timeline.add(record.start - *stats.origin, record.length, record.lost);
    }
    // The run ends at 3 s, closing the open outage there: from 1.5 s to 3 s, which is the 1.5 s
    // duration checked below, across two 2 s intervals.
    timeline.finish(seconds(3));
    RunContext context;
    context.version = QStringLiteral("9.8.7");
    context.start = start;
    context.duration = seconds(3);
    // This option is set on the run, while each instrument's warmup_cycles comes from the fourth
    // member of its entry below, 4 and 2.
    context.options.warmupCycles = 4;
    // A second instrument, at the same address, that never answered: an
    // entry of its own, with nothing of the first's.
    const RunStatistics none;
    RunTimeline nothing(seconds(2));
    nothing.finish(seconds(3));
    const Remote first {QHostAddress(QStringLiteral("10.1.2.3")), 37829};
    const Remote second {first.address, 5000};

    const QByteArray text = runRecordText(
        runRecord(context, {{first, &stats, &timeline, 4}, {second, &none, &nothing, 2}}));
    // The raw text is checked: the format key must come first, with two-space indentation.
    QVERIFY2(text.startsWith("{\n  \"format\": 1,\n"), text.left(40).constData());
    const QJsonObject whole = QJsonDocument::fromJson(text).object();
    const QJsonArray instruments = whole.value("instruments").toArray();
    QCOMPARE(instruments.size(), 2);
    const QJsonObject other = instruments[1].toObject();
    QCOMPARE(other.value("port").toInt(), 5000);
    QCOMPARE(other.value("warmup_cycles").toInt(), 2);
    QCOMPARE(other.value("counts").toObject().value("cycles").toInt(), 0);
    // With no cycles, p50_ms is written as JSON null rather than zero.
    QVERIFY(other.value("cycle_time").toObject().value("p50_ms").isNull());
    QCOMPARE(other.value("outages").toArray().size(), 0);
    QCOMPARE(whole.value("start").toString(), startText);
    // interval_s and scheduling's way are never set here, so these are the values an untouched
    // RunContext writes.
    QCOMPARE(whole.value("options").toObject().value("interval_s").toInt(), 60);
    QCOMPARE(whole.value("scheduling").toObject().value("way").toString(), "unknown");
    QCOMPARE(whole.value("duration_s").toDouble(), 3.0);
    const QJsonObject record = instruments[0].toObject();
    QCOMPARE(record.value("address").toString(), "10.1.2.3");
    QCOMPARE(record.value("port").toInt(), 37829);
    const QJsonObject outage = record.value("outages").toArray().at(0).toObject();
    // The outage start is written on the wall clock: the run's start plus the outage's 1.5 s
    // offset, in the start's own UTC offset.
    QCOMPARE(outage.value("start").toString(), outageText);
    QCOMPARE(outage.value("duration_s").toDouble(), 1.5);
    QCOMPARE(outage.value("open").toBool(), true);
    QCOMPARE(record.value("intervals").toArray().size(), 2);
    QCOMPARE(record.value("warmup_cycles").toInt(), 4);
    const QJsonObject cycle = record.value("cycle_time").toObject();
    QCOMPARE(cycle.value("p50_ms").toDouble(), 500.0);
    QCOMPARE(cycle.value("stddev_ms").toDouble(), 0.0);
    const QJsonArray buckets = cycle.value("buckets").toArray();
    // Every cycle lasts 500 ms, so cycle_time has one bucket; it holds three cycles, and its
    // bounds in microseconds enclose 500000.
    QCOMPARE(buckets.size(), 1);
    QCOMPARE(buckets[0].toObject().value("count").toInt(), 3);
    QVERIFY(buckets[0].toObject().value("low_us").toInteger() <= 500'000);
    QVERIFY(buckets[0].toObject().value("high_us").toInteger() > 500'000);
    QCOMPARE(record.value("run_time").toObject().value("max_ms").toDouble(), 40.0);
}

void TestRecord::rankTestAndHolm()
{
    // 1, 2, 3 against 2, 4, 5: ranks 1, 2.5, 4 against 2.5, 5, 6; U = 1.5,
    // the tied pair shrinking the variance to 5.1; z = 2.5 / sqrt(5.1).
    const RankTest test
        = mannWhitney({{1, 2, 1}, {2, 3, 1}, {3, 4, 1}}, {{2, 3, 1}, {4, 5, 1}, {5, 6, 1}});
    QCOMPARE(test.u, 1.5);
    QVERIFY(std::abs(test.z - 1.1070186) < 1e-6);
    // 0.2682859 is twice the normal tail above z, a two-sided p.
    QVERIFY(std::abs(test.p - 0.2682859) < 1e-6);
    // Every value tied: nothing tells them apart.
    QCOMPARE(mannWhitney({{7, 8, 100}}, {{7, 8, 3}}).p, 1.0);
    // Holm: the smallest against alpha / 3, the next against alpha / 2, ...
    QCOMPARE(holmRejects({0.004, 0.03, 0.004}, 0.01), (std::vector<bool> {false, false, false}));
    // Once sorted, 0.001 ≤ 0.00333 and 0.004 ≤ 0.005 are rejected and 0.2 > 0.01 is not; answers
    // come back in the input's order.
    QCOMPARE(holmRejects({0.001, 0.2, 0.004}, 0.01), (std::vector<bool> {true, false, true}));
    // 0.001, 0.002 and 0.009 each fall under 0.00333, 0.005 and 0.01 in turn, so all three are
    // rejected.
    QCOMPARE(holmRejects({0.001, 0.002, 0.009}, 0.01), (std::vector<bool> {true, true, true}));
}

void TestRecord::comparisonCalledRightly_data()
{
    QTest::addColumn<int>("shape");
    QTest::addColumn<int>("count"); // values in each run
    QTest::addColumn<double>("factor"); // the second run's values, times this
    QTest::addColumn<bool>("differs"); // what it must be called
    // The enum's values, 0 to 2, are the numbers that draw's shape checks compare against.
    enum { Body, Tail, WholeMs };
    QTest::newRow("a narrow body, drawn twice: same") << int(Body) << 1000 << 1.0 << false;
    QTest::newRow("a body with a far tail, drawn twice: same") << int(Tail) << 1000 << 1.0 << false;
    QTest::newRow("whole milliseconds, drawn twice: same") << int(WholeMs) << 4000 << 1.0 << false;
    QTest::newRow("a narrow body, 2 % later: differs") << int(Body) << 1000 << 1.02 << true;
    QTest::newRow("a body with a far tail, 2 % later: differs")
        << int(Tail) << 1000 << 1.02 << true;
    QTest::newRow("whole milliseconds, 2 % later: differs") << int(WholeMs) << 4000 << 1.02 << true;
    // Found by the rank test, and too small to matter.
    QTest::newRow("a narrow body, 0.3 % later: same") << int(Body) << 20000 << 1.003 << false;
}

void TestRecord::comparisonCalledRightly()
{
    QFETCH(int, shape);
    QFETCH(int, count);
    QFETCH(double, factor);
    QFETCH(bool, differs);
    // Distributions like those a run records, in nanoseconds: cycle times of
    // 12 ms give or take 0.3; 1 ms with 2 % of cycles near 100 ms; run times
    // of 5 to 15 whole milliseconds.
    const auto draw = [shape](std::mt19937 &random) {
        std::normal_distribution<double> body(12e6, 0.3e6);
        std::normal_distribution<double> narrow(1e6, 0.05e6);
        std::uniform_int_distribution<int> tail(0, 49), whole(5, 15);
        if (shape == 0)
            return body(random);
        // tail(random) is zero one time in fifty, which puts 2 % of cycles near 100 ms.
        if (shape == 1)
            return tail(random) ? narrow(random) : 100e6 + narrow(random);
        return whole(random) * 1e6;
    };
    const auto histogram
        = [&](std::mt19937 &random, double times, ComparedFigure &figure, bool first) {
              LatencyHistogram h;
              for (int i = 0; i < count; ++i)
                  h.add(nanoseconds(qint64(draw(random) * times)));
              auto &buckets = first ? figure.a : figure.b;
              h.forEachBucket([&buckets](nanoseconds low, nanoseconds high, quint64 n) {
                  buckets.push_back({low.count() / 1000, high.count() / 1000, n});
              });
              (first ? figure.p50AMs : figure.p50BMs) = jsonMilliseconds(h.percentile(50));
          };
    // Called "differs" by chance at most once in a hundred: of 200 pairs,
    // more than 8 has a chance under 1 in 3000.
    const int pairs = 200;
    int calledDiffers = 0, significant = 0;
    for (int seed = 0; seed < pairs; ++seed) {
        // Each pair and shape gets its own reproducible stream. Both runs draw from it in turn, so
        // the second run continues where the first stopped instead of repeating it.
        std::mt19937 random(quint32(seed) * 7919 + quint32(shape));
        ComparedFigure figure;
        histogram(random, 1.0, figure, true);
        histogram(random, factor, figure, false);
        // One figure in, one verdict out: differs is the overall call, significant is the rank
        // test alone.
        const FigureVerdict verdict = compareFigures({figure}).front();
        calledDiffers += verdict.differs;
        significant += verdict.significant;
    }
    if (differs) {
        // A real 2 % shift must be called in at least 196 of the 200 pairs.
        QVERIFY2(calledDiffers >= pairs - 4, qPrintable(QString::number(calledDiffers)));
    } else {
        // With no shift, the rank test alone must also stay at 8 or fewer; with the 0.3 % shift,
        // it must find the difference in at least half the pairs.
        QVERIFY2(calledDiffers <= 8, qPrintable(QString::number(calledDiffers)));
        // The rank test alone holds its level where nothing differs.
        if (factor == 1.0)
            QVERIFY2(significant <= 8, qPrintable(QString::number(significant)));
        else
            QVERIFY2(significant >= pairs / 2, qPrintable(QString::number(significant)));
    }
}

void TestRecord::plotOverTime_data()
{
    QTest::addColumn<int>("minutes");
    QTest::addColumn<int>("outageStartS");
    QTest::addColumn<int>("outageS");
    QTest::newRow("a 5 s silence in a 20 s run") << 0 << 8 << 5;
    QTest::newRow("a night's hour with 2 minutes of silence") << 60 << 900 << 120;
}

void TestRecord::plotOverTime()
{
    QFETCH(int, minutes);
    QFETCH(int, outageStartS);
    QFETCH(int, outageS);
    // Cycles of 50 µs give or take 5, one of 12 ms, and a silence lost in
    // cycles of a 1 s time-out: the outage spans its time, not its cycles.
    const nanoseconds length = minutes ? minutes * 60s : 20s;
    RunStatistics stats;
    RunTimeline timeline(60s);
    QRandomGenerator random(3);
    nanoseconds at {};
    for (quint64 n = 0; at < length; ++n) {
        // A cycle is lost when it starts inside the silence, and each lost cycle lasts its 1 s
        // time-out, so a 5 s silence is five lost cycles.
        const bool lost = at >= seconds(outageStartS) && at < seconds(outageStartS + outageS);
        // Cycle 5000 is the single 12 ms spike; the rest last 45 to 54 µs, since bounded(10) gives
        // 0 to 9.
        const nanoseconds cycle = lost ? 1s
            : n == 5000                ? 12ms
                                       : microseconds(45 + random.bounded(10));
        stats.add({at, cycle, microseconds(2), 0, std::nullopt, lost});
        timeline.add(at, cycle, lost);
        at += cycle;
    }
    timeline.finish(at);
    // The back-to-back lost cycles must form a single outage spanning the silence.
    QCOMPARE(timeline.outages().size(), std::size_t(1));
    const QImage image
        = drawCyclePlot(stats, timeline.outages(), QStringLiteral("a run\nits start"));
    // With VANTREL_PLOT_DIR set, each row's image is saved there under its data tag; the checks
    // below do not depend on it.
    if (!qEnvironmentVariableIsEmpty("VANTREL_PLOT_DIR"))
        image.save(qEnvironmentVariable("VANTREL_PLOT_DIR") + u'/' + QTest::currentDataTag()
                   + QStringLiteral(".png"));

    // Across the upper panel (at 90, 84, 960 by 300) above the band: the
    // shade's width is the outage's share of the run, within a few pixels,
    // where the outage is.
    const double runS = duration_cast<milliseconds>(at).count() / 1e3;
    // Row 104, 20 px below the panel's top, crosses the shade, and every reddish pixel on it
    // counts toward the shade.
    const int row = 84 + 20;
    // Grey and white never pass, since their red equals their green.
    const auto reddish = [](QRgb c) { return qRed(c) > qGreen(c) + 20; };
    int shaded = 0, first = -1;
    for (int x = 0; x < image.width(); ++x) {
        if (reddish(image.pixel(x, row))) {
            ++shaded;
            first = first < 0 ? x : first;
        }
    }
    // For the 20 s row: 5 / 20 × 960 = 240 px of shade, starting at 90 + 8 / 20 × 960 = 474. For
    // the hour: 120 s gives about 32 px, starting near x = 330.
    const double expected = outageS / runS * 960;
    QVERIFY(std::abs(first - (90 + outageStartS / runS * 960)) <= 3);
    QVERIFY2(std::abs(shaded - expected) <= 4,
             qPrintable(QStringLiteral("%1 px shaded, %2 expected").arg(shaded).arg(expected)));
    // The body, not the spike, sets the scale: most of the panel's height
    // lies within the body's range, from 45 to 55 µs.
    QVERIFY(cycleScaleTopMs(0.045, 0.055, 12) < 0.1);
    QCOMPARE(cycleScaleTopMs(12.1, 13.6, 19.2), 19.2);
}

namespace {

// Prometheus's histogram_quantile over one instrument's buckets: the bucket
// the rank falls in, interpolated linearly within it.
double histogramQuantile(double q, const QList<std::pair<double, double>> &buckets)
{
    // buckets hold (upper bound, cumulative count) pairs in ascending bound order ending with
    // +Inf. The last count is therefore the total, and the rank is q times it; buckets must not be
    // empty.
    const double rank = q * buckets.last().second;
    // The first bucket is taken to start at 0, with nothing below it.
    double lowBound = 0, lowCount = 0;
    for (const auto &[bound, count] : buckets) {
        // Finds the first bucket whose cumulative count reaches the rank: rank 50 over (0.01, 40),
        // (0.02, 100) gives 0.01 + 0.01 × 10 / 60 ≈ 0.01167. A rank falling in +Inf returns the
        // highest finite bound, having no upper end to interpolate towards.
        if (count >= rank)
            return std::isinf(bound)
                ? lowBound
                : lowBound + (bound - lowBound) * (rank - lowCount) / (count - lowCount);
        lowBound = bound;
        lowCount = count;
    }
    // Reached only when the rank exceeds the last count, as a q above 1 would make it.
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
        // Run times of 20 to 59 ms, plus 300 ms on every hundredth cycle, give the run-time
        // histogram a 1 % tail.
        const int runMs = 20 + int(random.bounded(40)) + (n % 100 == 0 ? 300 : 0);
        const auto length = milliseconds(runMs) + microseconds(random.bounded(3000));
        // Every 250th cycle is flagged lost, 20 of 5000, which cycles_lost_total must show.
        answering.add({nanoseconds(0), length, milliseconds(100) + microseconds(n % 700), 100,
                       quint32(runMs), n % 250 == 0});
    }
    for (int n = 1; n <= 10; ++n)
        silent.add({nanoseconds(0), milliseconds(30), std::nullopt, 5, std::nullopt, n > 7});
    // This one addReply(true) call must appear as the instrument's single late reply.
    silent.addReply(true);
    // A backslash, a quote and a newline, each of which a label value must escape; an unescaped
    // newline would also split a sample line in two for the parser below.
    const QString oddAddress = QStringLiteral("a\\b\"c\nd");
    // The version, wait_ms, scheduling and metrics interval come first, then each instrument's
    // label, statistics and up flag, then the update time, written as whole seconds since the
    // epoch.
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
            // In '# TYPE name type' the third space-separated field is the family name, and it
            // must not have appeared before.
            family = line.section(QLatin1Char(' '), 2, 2);
            QVERIFY2(!families.contains(family), qPrintable(family));
            families.append(family);
            continue;
        }
        if (line.startsWith(QLatin1Char('#'))) {
            QVERIFY(line.startsWith(QLatin1String("# HELP ")));
            continue;
        }
        // Split at the last space: the key is the name with its labels, and the value is what
        // follows it.
        const qsizetype space = line.lastIndexOf(QLatin1Char(' '));
        // Bucket, count and sum lines also start with the family name, so every sample must follow
        // its own family's TYPE line.
        QVERIFY2(line.startsWith(family), qPrintable(line)); // under its own header
        samples.insert(line.left(space), line.mid(space + 1));
    }
    // The families must appear in exactly this order, each only once.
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
    // b is the odd address as it must appear escaped: the backslash doubled, the quote preceded by
    // a backslash, the newline written as backslash n.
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
    // Only instrument a's bucket lines match, and the captured group is the le bound.
    const QRegularExpression bucket(R"re(_bucket\{instrument="10\.1\.2\.3",le="([^"]+)"\}$)re");
    for (const auto &[name, histogram] : histograms) {
        QList<std::pair<double, double>> buckets;
        for (auto s = samples.cbegin(); s != samples.cend(); ++s) {
            const auto match = bucket.match(s.key());
            if (s.key().startsWith(name) && match.hasMatch())
                buckets.append({match.captured(1) == "+Inf" ? qInf() : match.captured(1).toDouble(),
                                s.value().toDouble()});
        }
        // The map orders keys as strings, so for example "10" sorts before "2"; sorting by the
        // numeric bound restores the ladder and puts +Inf last.
        std::sort(buckets.begin(), buckets.end());
        // One bucket per exported bound, plus +Inf.
        QCOMPARE(buckets.size(), qsizetype(histogramBoundsSeconds().size() + 1));
        for (qsizetype i = 1; i < buckets.size(); ++i)
            QVERIFY(buckets[i].second >= buckets[i - 1].second); // cumulative
        // The +Inf bucket holds every value, so it must equal the histogram's count.
        QCOMPARE(buckets.last().second, double(histogram->count()));
        QCOMPARE(samples.value(name + "_count" + a).toDouble(), double(histogram->count()));
        // The sum is exported in seconds, converted from the histogram's nanoseconds.
        QVERIFY(
            std::abs(samples.value(name + "_sum" + a).toDouble() - histogram->sum().count() / 1e9)
            < 1e-9);
        for (const double p : {50.0, 99.0}) {
            const double own = histogram->percentile(p).count() / 1e9;
            const double got = histogramQuantile(p / 100, buckets);
            // Interpolating within the exported buckets must land within 5 % of the recorder's own
            // percentile, plus 1 µs.
            QVERIFY2(std::abs(got - own) <= own * 0.05 + 1e-6,
                     qPrintable(QStringLiteral("%1 p%2: %3 s from the buckets, %4 s the recorder's")
                                    .arg(name)
                                    .arg(p)
                                    .arg(got)
                                    .arg(own)));
        }
    }
}

int main(int argc, char *argv[])
{
    // The plot needs fonts; nothing here needs a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Constructed only after the platform variable is set, because the application chooses its
    // platform plugin here.
    QGuiApplication app(argc, argv);
    TestRecord test;
    // qExec runs every private slot in declaration order, each data-driven one once per row, and
    // returns non-zero if any check failed.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_record.moc"
