#include "WindowFixture.h"

#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

// The window on a loopback endpoint against vantrel-sim in its own process,
// with faults injected on the wire.
class TestSimulated : public QObject
{
    Q_OBJECT

private slots:
    void runsWithoutStallThroughFaults();
    void lostReplyStopsTheCycleForGood_data();
    void lostReplyStopsTheCycleForGood();

private:
    bool startSimulator(QProcess &sim, const QStringList &extra);
    // Waiting 1 ms, on the simulator.
    std::unique_ptr<WindowFixture> newWindow() const
    {
        auto ui = std::make_unique<WindowFixture>(steadyNow, loopbackEndpoint(simPort));
        ui->setWait(QStringLiteral("1"));
        return ui;
    }

    quint16 simPort = 0;
    QTemporaryDir dir;
};

bool TestSimulated::startSimulator(QProcess &sim, const QStringList &extra)
{
    // A port that was free a moment ago; the simulator binds it without sharing.
    QUdpSocket probe;
    if (!probe.bind(QHostAddress::LocalHost, 0))
        return false;
    simPort = probe.localPort();
    probe.close();
    sim.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    sim.start(QStringLiteral(VANTREL_SIM_PATH),
              QStringList {"--address", "127.0.0.1", "--port", QString::number(simPort),
                           "--seconds", "120"}
                  + extra);
    if (!sim.waitForStarted())
        return false;
    QByteArray said;
    return QTest::qWaitFor(
               [&] {
                   said += sim.readAllStandardError();
                   return said.contains("listening") || sim.state() != QProcess::Running;
               },
               10000)
        && said.contains("listening");
}

void TestSimulated::runsWithoutStallThroughFaults()
{
    QVERIFY(dir.isValid());
    const QString logPath = dir.filePath("sim.csv");
    QProcess sim;
    QVERIFY(startSimulator(sim,
                           {"--run-time", "1-5000", "--split", "0.3", "--glue", "0.25", "--reorder",
                            "0.3", "--junk", "0.2", "--seed", "7", "--log", logPath}));
    const auto ui = newWindow();
    // Each cycle measured is one whose timer reply was consumed.
    QSignalSpy cycles(ui->window.findChild<MeasurementCycle *>(), &MeasurementCycle::cycleMeasured);
    QVERIFY(ui->load());

    QVERIFY2(QTest::qWaitFor([&] { return cycles.size() >= 250; }, 60000),
             qPrintable(QStringLiteral("stalled after %1 cycles").arg(cycles.size())));
    ui->window.close();
    const quint64 count = cycles.size();
    sim.terminate();
    QVERIFY(sim.waitForFinished(10000));

    // The figures are exactly those the simulator reported, in order.
    QFile log(logPath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    log.readLine(); // header
    quint64 seen = 0, expectedSum = 0;
    int split = 0, glued = 0, junk = 0;
    while (!log.atEnd() && seen < count) {
        const QList<QByteArray> f = log.readLine().trimmed().split(',');
        QCOMPARE(f.size(), 7);
        split += f[4].contains("-part");
        glued += f[4].startsWith("glued");
        junk += f[4] == "junk";
        if (f[1] == "tx" && !f[5].isEmpty()) {
            expectedSum += f[5].toULongLong();
            ++seen;
        }
    }
    QCOMPARE(seen, count);
    QCOMPARE(ui->shown("lblRunTimeAvg"), QString::number(expectedSum / count));
    QVERIFY2(split > 0 && glued > 0 && junk > 0, "the faults were not exercised");
}

void TestSimulated::lostReplyStopsTheCycleForGood_data()
{
    // Every cycle also glued or reordered: the lost reply must go all the same.
    QTest::addColumn<QStringList>("faults");
    QTest::newRow("plain") << QStringList {};
    QTest::newRow("glue") << QStringList {"--glue", "1"};
    QTest::newRow("reorder") << QStringList {"--reorder", "1"};
}

void TestSimulated::lostReplyStopsTheCycleForGood()
{
    QFETCH(QStringList, faults);
    QProcess sim;
    QVERIFY(startSimulator(sim,
                           QStringList {"--drop-every", "20", "--run-time", "1-1000000"} + faults));
    const auto ui = newWindow();
    QSignalSpy cycles(ui->window.findChild<MeasurementCycle *>(), &MeasurementCycle::cycleMeasured);
    QVERIFY(ui->load());
    QVERIFY(QTest::qWaitFor([&] { return cycles.size() >= 19; }, 30000));
    const QString runTime = ui->shown("lblRunTime");
    QTest::qWait(500);
    // The 20th cycle lost its timer reply, so its run time never shows:
    // nothing times out or retries.
    QCOMPARE(cycles.size(), 19);
    QCOMPARE(ui->shown("lblRunTime"), runTime);
    ui->window.close();
    sim.terminate();
    QVERIFY(sim.waitForFinished(10000));
}

QTEST_MAIN(TestSimulated)
#include "tst_simulated.moc"
