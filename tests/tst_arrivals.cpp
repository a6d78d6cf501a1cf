#include "SourceFilter.h"
#include "WindowFixture.h"

#include <QTest>

// Replies reaching the window: figures, cycle flags and the run step they start.
class TestArrivals : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void arrivals_data();
    void arrivals();
    void runTimeAverageIsFloored();
    void onlyCountersLeavesTheCycleWaiting();

    void allWaitingDatagramsAreRead();
    void foreignSendersAreIgnored();
    void kernelDropsForeignDatagrams_data();
    void kernelDropsForeignDatagrams();

private:
    void arrive(const QByteArray &payload) { ui->window.Sock_DataArrival(payload); }

    std::unique_ptr<WindowFixture> ui;
    int runSteps = 0; // each run step reads the clock once
};

void TestArrivals::init()
{
    runSteps = 0;
    ui = std::make_unique<WindowFixture>([this] { return std::chrono::milliseconds(++runSteps); });
}

void TestArrivals::cleanup()
{
    ui.reset();
}

void TestArrivals::arrivals_data()
{
    QTest::addColumn<QList<QByteArray>>("datagrams");
    QTest::addColumn<QList<int>>("runStepsAfterEach");
    QTest::addColumn<QString>("runTime");

    const QByteArray t = timerReply(100), c = countersReply();
    QTest::newRow("timer then counters") << QList {t, c} << QList {0, 1} << "100";
    QTest::newRow("counters then timer") << QList {c, t} << QList {0, 1} << "100";
    QTest::newRow("both in one datagram") << QList {t + c} << QList {1} << "100";
    QTest::newRow("timer split 3 + 2")
        << QList {c, t.left(3), t.mid(3)} << QList {0, 0, 1} << "100";
    QTest::newRow("counters over several arrivals")
        << QList {t, c.left(1), c.mid(1, 600), c.mid(601, 424), c.right(1)} << QList {0, 0, 0, 0, 1}
        << "100";
    QTest::newRow("junk before each reply")
        << QList {QByteArray("zz") + t, QByteArray("\xff", 1) + c} << QList {0, 1} << "100";
    QTest::newRow("timer glued to the start of counters")
        << QList {t + c.left(10), c.mid(10)} << QList {0, 1} << "100";
    QTest::newRow("two cycles' replies in one datagram: one run step")
        << QList {t + c + timerReply(200) + c} << QList {1} << "200";
    QTest::newRow("empty datagram changes nothing") << QList {QByteArray()} << QList {0} << "???";
}

void TestArrivals::arrivals()
{
    QFETCH(QList<QByteArray>, datagrams);
    QFETCH(QList<int>, runStepsAfterEach);
    QFETCH(QString, runTime);
    for (qsizetype i = 0; i < datagrams.size(); ++i) {
        arrive(datagrams[i]);
        QCOMPARE(runSteps, runStepsAfterEach[i]);
    }
    QCOMPARE(ui->shown("lblRunTime"), runTime);
    // Nothing is left over: a run step took both replies with it, and the
    // next cycle's own replies are read as they come.
    const int before = runSteps;
    arrive(timerReply(7));
    QCOMPARE(runSteps, before);
    arrive(countersReply());
    QCOMPARE(runSteps, before + 1);
    QCOMPARE(ui->shown("lblRunTime"), QStringLiteral("7"));
}

void TestArrivals::runTimeAverageIsFloored()
{
    const QList<std::pair<quint32, const char *>> steps
        = {{100, "100"}, {200, "150"}, {202, "167"}};
    for (const auto &[ms, average] : steps) {
        ui->replies(ms);
        QCOMPARE(ui->shown("lblRunTime"), QString::number(ms));
        QCOMPARE(ui->shown("lblRunTimeAvg"), QString::fromLatin1(average));
    }
    QCOMPARE(runSteps, 3);

    // The sum holds more than 32 bits.
    arrive(timerReply(4294967295u));
    QCOMPARE(ui->shown("lblRunTime"), QStringLiteral("4294967295"));
    QCOMPARE(ui->shown("lblRunTimeAvg"), QString::number((502 + 4294967295ull) / 4));
}

void TestArrivals::onlyCountersLeavesTheCycleWaiting()
{
    arrive(countersReply());
    arrive(countersReply());
    QCOMPARE(runSteps, 0);
    QCOMPARE(ui->shown("lblRunTime"), QStringLiteral("???"));
    // The counters stay counted until the timer reply comes.
    arrive(timerReply(3));
    QCOMPARE(runSteps, 1);
}

void TestArrivals::allWaitingDatagramsAreRead()
{
    LiveWindow live;
    QVERIFY(live.load());
    QVERIFY(live.instrument.waitFor(4)); // X, XR, C1, T
    // Several datagrams wait in the socket before the window hears of any.
    // The average tells which of them were read.
    for (const QByteArray &reply :
         {timerReply(10), timerReply(20), timerReply(60), countersReply()})
        live.answer(reply);
    QVERIFY(live.instrument.waitFor(5));
    QCOMPARE(live.instrument.received[4].data, QByteArray("XR"));
    QCOMPARE(live.ui.shown("lblRunTime"), QStringLiteral("60"));
    QCOMPARE(live.ui.shown("lblRunTimeAvg"), QStringLiteral("30"));
}

void TestArrivals::foreignSendersAreIgnored()
{
    LiveWindow live;
    QVERIFY(live.load());
    const quint16 port = live.instrument.received.first().senderPort;
    QVERIFY(live.instrument.waitFor(4));

    // Another host on the network: 127.0.0.2 is not the instrument.
    QUdpSocket stranger;
    if (!stranger.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0))
        QSKIP("this machine has no 127.0.0.2 on its loopback interface");
    if (runningUnderWine())
        QSKIP("Wine sends from 127.0.0.1 whatever the socket is bound to");
    stranger.writeDatagram(timerReply(666) + countersReply(), QHostAddress::LocalHost, port);
    stranger.writeDatagram(QByteArray("T"), QHostAddress::LocalHost, port);
    QTest::qWait(300);
    QCOMPARE(live.ui.shown("lblRunTime"), QStringLiteral("???"));
    QCOMPARE(live.instrument.received.size(), 4);

    // The instrument itself is still heard, with none of the stranger's
    // bytes in front of its reply.
    live.answer(timerReply(5) + countersReply());
    QVERIFY(live.instrument.waitFor(5));
    QCOMPARE(live.ui.shown("lblRunTime"), QStringLiteral("5"));
}

void TestArrivals::kernelDropsForeignDatagrams_data()
{
    QTest::addColumn<QList<QHostAddress>>("instruments");
    const QHostAddress own(QHostAddress::LocalHost);
    QTest::newRow("one instrument") << QList<QHostAddress> {own};
    // The sender matched by the last of several comparisons.
    QTest::newRow("the last of three") << QList<QHostAddress> {
        QHostAddress(QStringLiteral("127.0.0.3")), QHostAddress(QStringLiteral("10.0.0.1")), own};
}

void TestArrivals::kernelDropsForeignDatagrams()
{
#ifndef Q_OS_LINUX
    QSKIP("the kernel filter exists on Linux only");
#endif
    QFETCH(QList<QHostAddress>, instruments);
    QUdpSocket receiver, instrument, stranger;
    QVERIFY(receiver.bind(QHostAddress::LocalHost, 0));
    QVERIFY(instrument.bind(QHostAddress::LocalHost, 0));
    if (!stranger.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0))
        QSKIP("this machine has no 127.0.0.2 on its loopback interface");
    QVERIFY(attachSourceFilter(receiver.socketDescriptor(), instruments));

    // Sent first, the stranger's datagram would be first in the queue.
    stranger.writeDatagram(QByteArray("foreign"), QHostAddress::LocalHost, receiver.localPort());
    instrument.writeDatagram(QByteArray("own"), QHostAddress::LocalHost, receiver.localPort());
    QVERIFY(receiver.waitForReadyRead(5000));
    QCOMPARE(receiver.receiveDatagram().data(), QByteArray("own"));
    QVERIFY(!receiver.hasPendingDatagrams());
}

QTEST_MAIN(TestArrivals)
#include "tst_arrivals.moc"
