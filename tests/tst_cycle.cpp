#include "InstrumentLink.h"
#include "IntervalTimer.h"
#include "WindowFixture.h"

#include <QPushButton>
#include <QTest>

using namespace std::chrono_literals;

// The measurement cycle against a loopback stand-in for the instrument.
// Timers never fire early, so "at least" bounds are exact; "at most" bounds
// are generous for a loaded machine.
class TestCycle : public QObject
{
    Q_OBJECT

private slots:
    void commandsInOrderAndOnTime();
    void replyStartedRunStepsLeaveTmrRunOff();
    void zeroWaitHaltsAndNonZeroResumes();
    void newWaitMidWaitCountsFromItsSetting_data();
    void newWaitMidWaitCountsFromItsSetting();
    void cycleTimesAreFlooredMilliseconds();
    void longHaltShowsItsFullLength();
    void unattendedLostCycleGoesOnWithoutItsLateReply();
    void unattendedLateRepliesAtWaitZeroCompleteNoOtherCycle();

private:
    static qint64 gap(const LoopbackInstrument &in, qsizetype from, qsizetype to)
    {
        return in.received[to].atMs - in.received[from].atMs;
    }
};

void TestCycle::commandsInOrderAndOnTime()
{
    LiveWindow live(QStringLiteral("150"));
    QVERIFY(live.load());
    // Exact where timing cannot be: the first run step is set 100 ms after "X".
    QCOMPARE(live.ui.control<IntervalTimer>("tmrRun")->interval(), 100);
    LoopbackInstrument &instrument = live.instrument;
    QVERIFY(instrument.waitFor(4));
    QTest::qWait(100);
    QCOMPARE(instrument.payloads(), QList<QByteArray>({"X", "XR", "C1", "T"}));
    QVERIFY2(gap(instrument, 0, 1) >= 95, "XR came before the 100 ms start delay");
    QVERIFY2(gap(instrument, 0, 1) < 2000, "XR came very late");
    QVERIFY2(gap(instrument, 1, 2) >= 145, "C1 came before the wait was over");
    QVERIFY2(gap(instrument, 1, 2) < 2000, "C1 came very late");
}

void TestCycle::replyStartedRunStepsLeaveTmrRunOff()
{
    LiveWindow live(QStringLiteral("10"));
    QVERIFY(live.load());
    for (int cycle = 0; cycle < 3; ++cycle) {
        QVERIFY(live.instrument.waitFor(4 + 3 * cycle));
        live.answer(timerReply(5));
        live.answer(countersReply());
        QVERIFY(live.instrument.waitFor(5 + 3 * cycle));
        QCOMPARE(live.instrument.received.last().data, QByteArray("XR"));
        QVERIFY(!live.ui.control<IntervalTimer>("tmrRun")->isEnabled());
    }
}

void TestCycle::zeroWaitHaltsAndNonZeroResumes()
{
    LiveWindow live(QString {});
    QVERIFY(live.load());
    QVERIFY(live.instrument.waitFor(2));
    QTest::qWait(400);
    QCOMPARE(live.instrument.payloads(), QList<QByteArray>({"X", "XR"}));

    live.ui.setWait(QStringLiteral("50"));
    QVERIFY(live.instrument.waitFor(4));
    QCOMPARE(live.instrument.payloads().mid(2), QList<QByteArray>({"C1", "T"}));
}

void TestCycle::newWaitMidWaitCountsFromItsSetting_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::newRow("shortened") << "5000"
                               << "200";
    QTest::newRow("lengthened") << "100"
                                << "600";
    QTest::newRow("same again (Reset)") << "300"
                                        << "300";
}

void TestCycle::newWaitMidWaitCountsFromItsSetting()
{
    QFETCH(QString, before);
    QFETCH(QString, after);
    LiveWindow live(before);
    LoopbackInstrument &instrument = live.instrument;
    QVERIFY(live.load());
    QVERIFY(instrument.waitFor(2));
    QTest::qWait(50);
    if (instrument.received.size() != 2)
        QSKIP("the machine stalled through the whole wait");
    const qint64 setAt = instrument.clock.elapsed();
    if (after == before)
        live.ui.control<QPushButton>("cmdReset")->click();
    else
        live.ui.setWait(after);
    QVERIFY(instrument.waitFor(3, 10000));
    QCOMPARE(instrument.received[2].data, QByteArray("C1"));
    const qint64 waited = instrument.received[2].atMs - setAt;
    QVERIFY2(waited >= after.toInt() - 1, qPrintable(QString::number(waited)));
    QVERIFY2(waited < after.toInt() + 2000, qPrintable(QString::number(waited)));
}

void TestCycle::cycleTimesAreFlooredMilliseconds()
{
    std::chrono::nanoseconds now = 5h;
    WindowFixture ui([&] { return now; });
    auto *cycle = ui.window.findChild<MeasurementCycle *>();
    auto *latest = ui.control("lblCycleTime");
    auto *average = ui.control("lblCycleTimeAvg");

    // The first run step has no cycle before it: it only starts the clock.
    cycle->tmrRun_Timer();
    QCOMPARE(latest->text(), QStringLiteral("???"));
    QCOMPARE(average->text(), QStringLiteral("???"));

    now += 120999us;
    cycle->tmrRun_Timer();
    QCOMPARE(latest->text(), QStringLiteral("120"));
    QCOMPARE(average->text(), QStringLiteral("120"));

    now += 125ms + 1us;
    cycle->tmrRun_Timer();
    QCOMPARE(latest->text(), QStringLiteral("125"));
    QCOMPARE(average->text(), QStringLiteral("122"));

    // Reset zeroes the figure, not the cycle under way.
    ui.control<QPushButton>("cmdReset")->click();
    now += 7ms;
    cycle->tmrRun_Timer();
    QCOMPARE(latest->text(), QStringLiteral("7"));
    QCOMPARE(average->text(), QStringLiteral("7"));
}

void TestCycle::longHaltShowsItsFullLength()
{
    // Across midnight and after hours of halt: a monotonic clock knows no day.
    std::chrono::nanoseconds now = 23h + 59min + 59s;
    WindowFixture ui([&] { return now; });
    auto *cycle = ui.window.findChild<MeasurementCycle *>();
    cycle->tmrRun_Timer();
    now += 30h + 250us;
    cycle->tmrRun_Timer();
    QCOMPARE(ui.shown("lblCycleTime"), QStringLiteral("108000000"));
}

void TestCycle::unattendedLostCycleGoesOnWithoutItsLateReply()
{
    LoopbackInstrument instrument;
    InstrumentLink link(instrument.endpoint().ports);
    QVERIFY(link.setRemoteHost(QStringLiteral("127.0.0.1")));
    QCOMPARE(link.bind(), InstrumentLink::BindResult::Bound);
    MeasurementCycle cycle(&link);
    connect(&link, &InstrumentLink::dataArrival, &cycle, &MeasurementCycle::consumeArrival);
    cycle.runUnattended(200);
    cycle.setWait(300);
    QList<CycleRecord> ended;
    connect(&cycle, &MeasurementCycle::cycleEnded, [&](const CycleRecord &r) { ended.append(r); });
    const auto answer
        = [&](const QByteArray &reply) { instrument.sendTo(link.localPort(), reply); };
    cycle.arm();

    // The first cycle's timer reply is lost: 200 ms after asking, the next "XR".
    QVERIFY(instrument.waitFor(3));
    answer(countersReply());
    QVERIFY(instrument.waitFor(4, 10000));
    QCOMPARE(instrument.payloads(), QList<QByteArray>({"XR", "C1", "T", "XR"}));
    QCOMPARE(ended.size(), 1);
    QVERIFY(ended[0].lost && !ended[0].runTimeMs);
    QVERIFY(ended[0].length >= 500ms);

    // Its reply, late, during the next wait: not this cycle's.
    answer(timerReply(77));
    QVERIFY(instrument.waitFor(6, 10000));
    answer(countersReply());
    QTest::qWait(50);
    QCOMPARE(instrument.received.size(), 6); // still waiting for its own timer reply
    answer(timerReply(5));
    QVERIFY(instrument.waitFor(7, 10000));
    QCOMPARE(instrument.payloads().mid(4), QList<QByteArray>({"C1", "T", "XR"}));
    QCOMPARE(ended.size(), 2);
    QVERIFY(!ended[1].lost);
    QCOMPARE(ended[1].runTimeMs, std::optional<quint32>(5));
    QCOMPARE(ended[1].waitMs, 300);
    QVERIFY(ended[1].untilRequest >= 300ms && ended[1].untilRequest < ended[1].length);
    cycle.disarm();
}

void TestCycle::unattendedLateRepliesAtWaitZeroCompleteNoOtherCycle()
{
    LoopbackInstrument instrument;
    InstrumentLink link(instrument.endpoint().ports);
    QVERIFY(link.setRemoteHost(QStringLiteral("127.0.0.1")));
    QCOMPARE(link.bind(), InstrumentLink::BindResult::Bound);
    MeasurementCycle cycle(&link);
    connect(&link, &InstrumentLink::dataArrival, &cycle, &MeasurementCycle::consumeArrival);
    cycle.runUnattended(2000);
    cycle.setWait(0);
    QList<CycleRecord> ended;
    connect(&cycle, &MeasurementCycle::cycleEnded, [&](const CycleRecord &r) { ended.append(r); });
    int late = 0;
    connect(&cycle, &MeasurementCycle::replyConsumed, [&](bool isLate) { late += isLate; });
    const auto answer
        = [&](const QByteArray &reply) { instrument.sendTo(link.localPort(), reply); };
    cycle.arm();

    // The first cycle asks at once and is not answered within the time-out
    // (2 s), with part of a counters reply in, which it takes with it. The
    // next "XR" waits, up to as long again, for what it owes.
    QVERIFY(instrument.waitFor(3));
    answer(countersReply().left(600));
    QTest::qWait(2500);
    QCOMPARE(instrument.received.size(), 3);
    // Its whole replies come late: dropped, and the next cycle starts.
    answer(countersReply());
    answer(timerReply(77));
    QVERIFY(instrument.waitFor(6, 10000));
    QCOMPARE(instrument.payloads().mid(3), QList<QByteArray>({"XR", "C1", "T"}));
    QCOMPARE(ended.size(), 1);
    QVERIFY(ended[0].lost && !ended[0].runTimeMs);
    QCOMPARE(late, 2);

    // A timer reply claiming a run longer than this cycle has lasted is an
    // earlier cycle's, even after this one asked.
    answer(timerReply(3'600'000));
    answer(countersReply());
    answer(timerReply(1)); // a run of 1 ms fits any cycle, however soon it answers
    QVERIFY(instrument.waitFor(7, 10000));
    QCOMPARE(ended.size(), 2);
    QVERIFY(!ended[1].lost);
    QCOMPARE(ended[1].runTimeMs, std::optional<quint32>(1));
    QCOMPARE(late, 3);
    cycle.disarm();
}

QTEST_MAIN(TestCycle)
#include "tst_cycle.moc"
