#include "SimulatorReady.h"
#include "WindowFixture.h"

#include <QFile>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <csignal>

namespace {

// What one cycle brought, as "datagrams/replies": a character a datagram,
// j for junk, else the number of replies it completes, and after the slash
// the tags of the replies in the order they were completed.
struct Cycle
{
    QByteArray stream; // the replies' bytes, junk left out
    qsizetype next = 0; // where the next reply begins
    QString datagrams, replies;

    void add(const QByteArray &datagram)
    {
        // Junk comes where a reply would begin, and holds no tag.
        if (next == stream.size() && !datagram.contains('T') && !datagram.contains('C')) {
            datagrams += u'j';
            return;
        }
        stream += datagram;
        int completed = 0;
        while (next < stream.size()) {
            const char tag = stream[next];
            const qsizetype length = tag == Protocol::timerTag ? Protocol::timerReplyLength
                : tag == Protocol::countersTag                 ? Protocol::countersReplyLength
                                                               : stream.size() - next;
            if (next + length > stream.size())
                break;
            replies
                += tag == Protocol::timerTag || tag == Protocol::countersTag ? QChar(tag) : u'?';
            next += length;
            ++completed;
        }
        datagrams += QString::number(completed);
    }
    bool complete() const { return replies.size() >= 2 && next == stream.size(); }
    QString seen() const { return datagrams + u'/' + replies; }
};

} // namespace

// vantrel-sim in its own process, on loopback: its faults as its help
// says, seen by a client of the test's own, then the window against it.
class TestSimulated : public QObject
{
    Q_OBJECT

private slots:
    void faultsAsTheHelpSays_data();
    void faultsAsTheHelpSays();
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
                   return said.contains(SimulatorReady::word) || sim.state() != QProcess::Running;
               },
               SimulatorReady::deadlineMs)
        && said.contains(SimulatorReady::word);
}

void TestSimulated::faultsAsTheHelpSays_data()
{
    // Each cycle as Cycle::seen() must show it; each row ends with a signal,
    // or by itself after --count.
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("cycles");
    QTest::addColumn<int>("stopSignal"); // 0: ends by itself
    const QString both = QStringLiteral("11/CT");
    QTest::newRow("none, 0 is never")
        << QStringList {"--drop-every", "0", "--count", "0", "--seconds", "0"}
        << QStringList {both, both, both} << SIGINT;
    QTest::newRow("split") << QStringList {"--split", "1"} << QStringList(3, "0{1,3}10{1,3}1/CT")
                           << SIGTERM;
    QTest::newRow("glue") << QStringList {"--glue", "1"} << QStringList(2, "2/CT") << SIGINT;
    QTest::newRow("reorder") << QStringList {"--reorder", "1"} << QStringList(2, "11/TC")
                             << SIGTERM;
    QTest::newRow("glue, reordered")
        << QStringList {"--glue", "1", "--reorder", "1"} << QStringList(2, "2/TC") << SIGINT;
    QTest::newRow("junk") << QStringList {"--junk", "1"} << QStringList(2, "j11/CT") << SIGTERM;
    QTest::newRow("all at once") << QStringList {"--split",   "1", "--glue", "1",
                                                 "--reorder", "1", "--junk", "1"}
                                 << QStringList(3, "j0{0,3}(2|10{0,2}1)/TC") << SIGINT;
    // The timer reply goes in the first cycle with a drop, the counters
    // reply in the next; the other is sent alone.
    QTest::newRow("drop") << QStringList {"--drop-every", "2"}
                          << QStringList {both, "1/C", both, "1/T"} << SIGTERM;
    QTest::newRow("drop, glued") << QStringList {"--drop-every", "2", "--glue", "1"}
                                 << QStringList {"2/CT", "1/C", "2/CT", "1/T"} << SIGINT;
    QTest::newRow("drop, reordered") << QStringList {"--drop-every", "2", "--reorder", "1"}
                                     << QStringList {"11/TC", "1/C", "11/TC", "1/T"} << SIGTERM;
    QTest::newRow("drop, split and junk")
        << QStringList {"--drop-every", "2", "--split", "1", "--junk", "1"}
        << QStringList {"j0{1,3}10{1,3}1/CT", "j0{1,3}1/C", "j0{1,3}10{1,3}1/CT", "j0{1,3}1/T"}
        << SIGINT;
    // A count stops once its last cycle is answered, a delayed or a dropped reply too.
    QTest::newRow("count") << QStringList {"--count", "1", "--delay", "50", "--glue", "1"}
                           << QStringList {"2/CT", "/"} << 0;
    QTest::newRow("count, last cycle dropped")
        << QStringList {"--count", "2", "--delay", "50", "--drop-every", "2", "--reorder", "1"}
        << QStringList {"11/TC", "1/C", "/"} << 0;
}

void TestSimulated::faultsAsTheHelpSays()
{
    QFETCH(QStringList, options);
    QFETCH(QStringList, cycles);
    QFETCH(int, stopSignal);
    QVERIFY(dir.isValid());
    const QString logPath = dir.filePath(QStringLiteral("faults.csv"));
    QProcess sim;
    QVERIFY(startSimulator(sim, options + QStringList {"--log", logPath}));
    QUdpSocket client;
    QVERIFY(client.bind(QHostAddress::LocalHost, 0));

    QByteArrayList received, requests; // as the log must show them
    for (qsizetype i = 0; i < cycles.size(); ++i) {
        for (const QByteArray &request :
             {Protocol::runExperiment, Protocol::requestCounters, Protocol::requestTimer})
            client.writeDatagram(request, QHostAddress::LocalHost, simPort);
        // Both replies, or as many as come within a generous second.
        Cycle cycle;
        [[maybe_unused]] const bool both = QTest::qWaitFor(
            [&] {
                while (client.hasPendingDatagrams()) {
                    const QByteArray d = client.receiveDatagram().data();
                    cycle.add(d);
                    const bool junk = cycle.datagrams.back() == u'j';
                    received << QByteArray::number(d.size())
                            + (junk ? ",junk,0"
                                    : ",," + QByteArray(1, cycle.datagrams.back().toLatin1()));
                }
                return cycle.complete();
            },
            1000);
        QVERIFY2(
            QRegularExpression(QRegularExpression::anchoredPattern(cycles[i]))
                .match(cycle.seen())
                .hasMatch(),
            qPrintable(
                QStringLiteral("cycle %1: %2, not %3").arg(i + 1).arg(cycle.seen(), cycles[i])));
        // Requests after a stop are never read.
        if (cycles[i] != u'/')
            requests << Protocol::runExperiment << Protocol::requestCounters
                     << Protocol::requestTimer;
    }
    if (stopSignal)
        ::kill(pid_t(sim.processId()), stopSignal);
    QTRY_COMPARE_WITH_TIMEOUT(sim.state(), QProcess::NotRunning, 10000);
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 0);

    // The log names every request and every datagram sent, the last ones
    // included: nothing is lost when it stops.
    QFile log(logPath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    QCOMPARE(log.readLine(), QByteArray("t_us,dir,peer,size,what,timer_ms,completes\n"));
    QByteArrayList logged[2]; // received, sent
    while (!log.atEnd()) {
        const QByteArrayList f = log.readLine().trimmed().split(',');
        QCOMPARE(f.size(), 7);
        const bool tx = f[1] == "tx";
        logged[tx] << (tx ? f[3] + (f[4] == "junk" ? ",junk," : ",,") + f[6] : f[4]);
    }
    QCOMPARE(logged[0], requests);
    QCOMPARE(logged[1], received);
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
