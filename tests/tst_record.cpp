#include "CycleCsv.h"
#include "CycleSeries.h"
#include "LatencyHistogram.h"

#include <QRandomGenerator>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <numeric>

using namespace std::chrono;

// The recorder's figures: percentiles from bounded buckets against exact
// ones, the series drawn across a long run, and how times are written.
class TestRecord : public QObject
{
    Q_OBJECT

private slots:
    void percentilesWithinResolution_data();
    void percentilesWithinResolution();
    void seriesStaysBoundedAndKeepsEveryCycle();
    void millisecondsKeepMicroseconds_data();
    void millisecondsKeepMicroseconds();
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
}

void TestRecord::seriesStaysBoundedAndKeepsEveryCycle()
{
    CycleSeries series(64);
    const quint64 cycles = 1'000'003;
    for (quint64 n = 1; n <= cycles; ++n)
        series.add(microseconds(2000) * qint64(n - 1), microseconds(1000 + n % 777), n % 1000 == 0);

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

QTEST_APPLESS_MAIN(TestRecord)
#include "tst_record.moc"
