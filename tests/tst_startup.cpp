/*
 * Tests the window's start-up and shutdown against a LoopbackInstrument that records each datagram
 * it receives, and tests the real-time priority helpers. Form_Load takes a callback that starts
 * whatever answers the instrument and may fail with a message. The tests check the order of
 * binding, that callback and the first sends, and that a refused or failed start leaves the socket
 * unbound and tmrRun off. The real-time tests compare realtimeSteps' plan for given limits, the
 * text each outcome reports and delivery of that outcome on the context object's thread. On Linux,
 * given the rights, they also check the scheduler state a thread actually gets.
 */
#include "InstrumentLink.h"
#include "IntervalTimer.h"
#include "LoopbackInstrument.h"
#include "Realtime.h"
#include "SingleInstanceMessage.h"
#include "formVantrel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#ifdef Q_OS_LINUX
#include <QFile>
#include <QThread>

#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>
#endif

// Lets QTest data columns and QFETCH carry these types.
Q_DECLARE_METATYPE(RealtimeLimits)
Q_DECLARE_METATYPE(RealtimeStep)

namespace {

// Each step as one line, so that a failure names the steps that differ.
QStringList described(const QList<RealtimeStep> &steps)
{
    QStringList lines;
    // The way is printed as its enum's integer value.
    for (const RealtimeStep &step : steps)
        lines << QStringLiteral("way %1 level %2 rttime %3")
                     .arg(int(step.way))
                     .arg(step.level)
                     .arg(step.rttimeUs);
    return lines;
}

#ifdef Q_OS_LINUX
// Whether this process holds CAP_SYS_NICE (root's, in most containers too).
bool mayRenice()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("CapEff:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> CAP_SYS_NICE) & 1;
    // An unreadable file or a missing CapEff line counts as not allowed.
    return false;
}

// Whether this process may make its thread real-time by itself, asked
// before anything is changed: CAP_SYS_NICE or an RLIMIT_RTPRIO.
bool mayRaiseItself()
{
    rlimit rtprio {};
    // A nonzero soft RLIMIT_RTPRIO allows real-time priorities up to that value without privilege;
    // /proc is read only when that limit is zero or cannot be read.
    return (getrlimit(RLIMIT_RTPRIO, &rtprio) == 0 && rtprio.rlim_cur > 0) || mayRenice();
}

int policy()
{
    // sched_getscheduler reports SCHED_RESET_ON_FORK or'ed into the policy, so it is masked off
    // before comparing with plain SCHED_RR or SCHED_OTHER.
    return sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
}
#endif

} // namespace

// Start-up and shutdown against a loopback stand-in for the instrument.
class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void firstDatagramIsX();
    void secondCopyIsRefusedAndSendsNothing();
    void singleInstanceMessage();
    void portIsFreeRightAfterClose();
    void failuresOtherThanAddressInUse_data();
    void failuresOtherThanAddressInUse();
    void realtimeWaysInOrder_data();
    void realtimeWaysInOrder();
    void realtimeOutcomeReportedOnContextThread();
    void longRealtimeBurstFallsBackToNormal();
    void niceLevelByItself();
};

void TestStartup::firstDatagramIsX()
{
    LoopbackInstrument instrument;
    formVantrel window(instrument.endpoint());
    // What must answer is started with the port held, and before "X".
    int boundBefore = -1;
    qsizetype receivedBefore = -1;
    // Runs inside Form_Load: it records the link's state at that moment, and receivedBefore being
    // 0 after the wait shows "X" had not yet been sent.
    const auto startInstrument = [&](QString &) {
        boundBefore = window.findChild<InstrumentLink *>()->state();
        QTest::qWait(100); // "X", sent already, would arrive meanwhile
        receivedBefore = instrument.received.size();
        return true;
    };
    QCOMPARE(window.Form_Load(startInstrument).status, StartupResult::Status::Running);
    QCOMPARE(boundBefore, int(QAbstractSocket::BoundState));
    QCOMPARE(receivedBefore, 0);
    QVERIFY(instrument.waitFor(2));
    QCOMPARE(instrument.received[0].data, QByteArray("X"));
    QCOMPARE(instrument.received[1].data, QByteArray("XR"));
    // "X" leaves from the port the window's link is bound to.
    QCOMPARE(instrument.received[0].senderPort, window.findChild<InstrumentLink *>()->localPort());
}

void TestStartup::secondCopyIsRefusedAndSendsNothing()
{
    LoopbackInstrument instrument;
    formVantrel first(instrument.endpoint());
    QCOMPARE(first.Form_Load().status, StartupResult::Status::Running);
    const quint16 port = first.findChild<InstrumentLink *>()->localPort();

    // This copy is built with the first copy's local port, so its bind collides and Form_Load must
    // report AddressInUse.
    formVantrel second(instrument.endpoint(port));
    bool started = false;
    // The assignment's value is true, so the callback both records that it ran and reports
    // success.
    const auto startInstrument = [&](QString &) { return started = true; };
    QCOMPARE(second.Form_Load(startInstrument).status, StartupResult::Status::AddressInUse);
    QVERIFY2(!started, "a refused copy started what answers the instrument's port");
    // State 0 is UnconnectedState: the refused copy holds no socket.
    QCOMPARE(second.findChild<InstrumentLink *>()->state(), 0);
    // Nothing of the refused copy may fire later either.
    QVERIFY(!second.findChild<IntervalTimer *>("tmrRun")->isEnabled());

    // The first copy goes on: "X", "XR", then "C1" and "T" a wait later.
    QVERIFY(instrument.waitFor(4));
    // The extra wait lets any late datagram, including one from the second copy, arrive before
    // sender ports are checked.
    QTest::qWait(150);
    QCOMPARE(instrument.payloads().mid(0, 4), QList<QByteArray>({"X", "XR", "C1", "T"}));
    // Every datagram coming from the first copy's port shows that the second sent nothing.
    for (const auto &received : std::as_const(instrument.received))
        QCOMPARE(received.senderPort, port);
    QCOMPARE(first.findChild<InstrumentLink *>()->state(), int(QAbstractSocket::BoundState));
}

void TestStartup::singleInstanceMessage()
{
    QString text, title;
    int buttons = 0;
    bool noIcon = false;
    // Read the box while it is up, then dismiss it as a person would.
    std::function<void()> inspect = [&] {
        // The box may not be up yet, so inspect polls every 10 ms until it is visible.
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) {
            QTimer::singleShot(10, inspect);
            return;
        }
        text = box->text();
        title = box->windowTitle();
        buttons = int(box->buttons().size());
        noIcon = box->icon() == QMessageBox::NoIcon;
        QVERIFY(box->button(QMessageBox::Ok));
        box->button(QMessageBox::Ok)->click();
    };
    // Queued before the call, so it runs while the box is showing; the checks below rely on it
    // having read the box and clicked Ok.
    QTimer::singleShot(0, inspect);
    showSingleInstanceMessage();
    QCOMPARE(text, QStringLiteral("Already running a GUI."));
    QCOMPARE(title, QStringLiteral("Can only run one GUI at a time"));
    QCOMPARE(buttons, 1);
    QVERIFY(noIcon);
}

void TestStartup::portIsFreeRightAfterClose()
{
    LoopbackInstrument instrument;
    auto window = std::make_unique<formVantrel>(instrument.endpoint());
    QCOMPARE(window->Form_Load().status, StartupResult::Status::Running);
    const quint16 port = window->findChild<InstrumentLink *>()->localPort();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QVERIFY(instrument.waitFor(2));

    window->close();
    QCOMPARE(window->findChild<InstrumentLink *>()->state(), 0);
    QUdpSocket next;
    // DontShareAddress makes this bind fail if anything still holds the port, so close must
    // release the socket at once.
    QVERIFY2(next.bind(QHostAddress::LocalHost, port, QAbstractSocket::DontShareAddress),
             qPrintable(next.errorString()));

    // A closed window sends nothing more.
    const qsizetype sent = instrument.received.size();
    QTest::qWait(300);
    QCOMPARE(instrument.received.size(), sent);
}

void TestStartup::failuresOtherThanAddressInUse_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("localAddress");
    QTest::addColumn<quint16>("remotePort");
    QTest::addColumn<QString>("mentions");

    QTest::newRow("instrument address not IPv4") << "rabbit.local"
                                                 << "127.0.0.1" << quint16(9) << "rabbit.local";
    QTest::newRow("local address not on this machine")
        << "127.0.0.1"
        << "192.0.2.1" << quint16(9) << "cannot bind";
    // Port 0 makes the first send fail after the bind has succeeded.
    QTest::newRow("first send refused") << "127.0.0.1"
                                        << "127.0.0.1" << quint16(0) << "cannot send";
    // The demo's simulated instrument, say, did not start.
    QTest::newRow("own instrument not started") << "127.0.0.1"
                                                << "127.0.0.1" << quint16(9) << "not started";
}

void TestStartup::failuresOtherThanAddressInUse()
{
    QFETCH(QString, address);
    QFETCH(QString, localAddress);
    QFETCH(quint16, remotePort);
    QFETCH(QString, mentions);
    if (localAddress == QLatin1String("192.0.2.1") && runningUnderWine())
        QSKIP("Wine binds an address the machine does not have; Windows refuses");
    LoopbackInstrument instrument;
    if (mentions == QLatin1String("not started"))
        remotePort = instrument.socket.localPort();
    formVantrel window({address, {remotePort, QHostAddress(localAddress), 0}});
    // The failure text contains "not started", which the last row looks for; in the other rows the
    // callback succeeds and the failure comes from the address, the bind or the send.
    const StartupResult result = window.Form_Load([&](QString &failure) {
        failure = QStringLiteral("the instrument was not started");
        return mentions != QLatin1String("not started");
    });
    if (remotePort == 0 && result.status == StartupResult::Status::Running && runningUnderWine())
        QSKIP("Wine 10 sends to port 0; Windows and Wine 8 refuse");
    QCOMPARE(result.status, StartupResult::Status::Failed);
    QVERIFY2(result.failure.contains(mentions), qPrintable(result.failure));
    QVERIFY(!window.findChild<IntervalTimer *>("tmrRun")->isEnabled());
    // Its port let go, and nothing said.
    QCOMPARE(window.findChild<InstrumentLink *>()->state(), 0);
    // Covers the "not started" row as well, where the instrument is the real target.
    QTest::qWait(100);
    QCOMPARE(instrument.received.size(), 0);
}

void TestStartup::realtimeWaysInOrder_data()
{
    using Way = RealtimeStep::Way;
    using Rtkit = RealtimeLimits::Rtkit;
    QTest::addColumn<RealtimeLimits>("limits");
    QTest::addColumn<QList<RealtimeStep>>("steps");
    // What a run's record says each step obtained, where it is the one taken.
    QTest::addColumn<QStringList>("outcomes");
    // The plan when nothing is granted: the scheduler at priority 10 with an rttime of 200,000 µs.
    const RealtimeStep own {Way::Scheduler, 10, 200'000};
    const QString ownOutcome = QStringLiteral("itself: SCHED_RR priority 10, by itself");
    QTest::newRow("nothing granted: try the scheduler, in case of CAP_SYS_NICE")
        << RealtimeLimits {} << QList {own} << QStringList {ownOutcome};
    // An rtprio of 5 caps the scheduler step at 5, and the nice limit adds a nice step at -11.
    QTest::newRow("a low rtprio and a nice limit")
        << RealtimeLimits {5, -20, {}}
        << QList<RealtimeStep> {{Way::Scheduler, 5, 200'000}, {Way::Nice, -11, 0}}
        << QStringList {"itself: SCHED_RR priority 5, by itself",
                        "itself: SCHED_OTHER nice -11, by itself"};
    QTest::newRow("rtkit as Debian sets it up")
        << RealtimeLimits {0, 0, Rtkit {20, -15, 200'000}}
        << QList<RealtimeStep> {own, {Way::Rtkit, 10, 200'000}, {Way::RtkitNice, -11, 0}}
        << QStringList {ownOutcome, "rtkit: SCHED_RR priority 10, through rtkit",
                        "rtkit: SCHED_OTHER nice -11, through rtkit"};
    // rtkit's limits of 3, -5 and 50,000 µs are below the usual 10, -11 and 200,000, so the rtkit
    // steps use them.
    QTest::newRow("rtkit's lower limits are kept to")
        << RealtimeLimits {0, 0, Rtkit {3, -5, 50'000}}
        << QList<RealtimeStep> {own, {Way::Rtkit, 3, 50'000}, {Way::RtkitNice, -5, 0}}
        << QStringList {ownOutcome, "rtkit: SCHED_RR priority 3, through rtkit",
                        "rtkit: SCHED_OTHER nice -5, through rtkit"};
    // An rtkit maximum priority of 0 leaves out the real-time rtkit step and keeps only its nice
    // step.
    QTest::newRow("rtkit granting no real-time")
        << RealtimeLimits {0, 0, Rtkit {0, -15, 200'000}}
        << QList<RealtimeStep> {own, {Way::RtkitNice, -11, 0}}
        << QStringList {ownOutcome, "rtkit: SCHED_OTHER nice -11, through rtkit"};
}

void TestStartup::realtimeWaysInOrder()
{
    QFETCH(RealtimeLimits, limits);
    QFETCH(QList<RealtimeStep>, steps);
    QFETCH(QStringList, outcomes);
    QCOMPARE(described(realtimeSteps(limits)), described(steps));
    QStringList got;
    for (const RealtimeStep &step : realtimeSteps(limits)) {
        const RealtimeOutcome outcome = realtimeOutcome(step);
        got.append(outcome.wayName() + QStringLiteral(": ") + outcome.text());
    }
    QCOMPARE(got, outcomes);
    // An absent step reports "none" both as its way and as its text.
    QCOMPARE(realtimeOutcome(std::nullopt).wayName() + realtimeOutcome(std::nullopt).text(),
             QStringLiteral("nonenone"));
}

void TestStartup::realtimeOutcomeReportedOnContextThread()
{
    // From the thread that asked rtkit, once, later, on the context's thread.
    QObject context;
    QList<QThread *> calledOn;
    RealtimeOutcome got;
    const RealtimeReport report = [&](const RealtimeOutcome &outcome) {
        calledOn.append(QThread::currentThread());
        got = outcome;
    };
    RealtimeOutcome sent;
    sent.way = RealtimeOutcome::Way::Rtkit;
    sent.policy = QStringLiteral("SCHED_RR");
    sent.priority = 7;
    QThread *asker = QThread::create([&] { reportRealtimeOutcome(&context, report, sent); });
    asker->start();
    QVERIFY(asker->wait(10'000));
    delete asker;
    // The asker has ended, yet the report has not run: it waits for this thread's event loop,
    // which QTRY_COMPARE then spins.
    QVERIFY(calledOn.isEmpty());
    QTRY_COMPARE(calledOn.size(), 1);
    QCOMPARE(calledOn.first(), QThread::currentThread());
    QCOMPARE(got.text(), QStringLiteral("SCHED_RR priority 7, through rtkit"));
    // A context gone by then is not reported to.
    auto *gone = new QObject;
    reportRealtimeOutcome(gone, report, sent);
    // Deleted before the event loop runs, so the queued report must be dropped.
    delete gone;
    QTest::qWait(50);
    QCOMPARE(calledOn.size(), 1);
}

void TestStartup::longRealtimeBurstFallsBackToNormal()
{
#ifndef Q_OS_LINUX
    QSKIP("rtkit's limits and RLIMIT_RTTIME are Linux's");
#else
    if (!mayRaiseItself())
        QSKIP("this process may not raise itself (not root, no CAP_SYS_NICE or RLIMIT_RTPRIO)");
    // Whatever happens, never the machine's own system bus and rtkit.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket");
    std::optional<RealtimeOutcome> obtained;
    // A true return is taken to mean that a thread was started to ask the system bus; the own
    // scheduler step is expected to succeed first.
    QVERIFY2(!raiseThreadPriority(this, [&](const RealtimeOutcome &got) { obtained = got; }),
             "the first way failed: a thread asks the system bus");
    QCOMPARE(policy(), SCHED_RR);
    // What it says it obtained is what the thread has.
    QTRY_VERIFY(obtained);
    sched_param param {};
    sched_getparam(0, &param);
    QCOMPARE(obtained->text(),
             QStringLiteral("SCHED_RR priority %1, by itself").arg(param.sched_priority));
    // Busy for longer than half a burst, without a system call that
    // sleeps: the soft limit's signal comes, and the thread runs on.
    const auto until
        = std::chrono::steady_clock::now() + std::chrono::microseconds(realtimeBurstUs * 3 / 4);
    while (std::chrono::steady_clock::now() < until && policy() == SCHED_RR) { }
    // If the time ran out with SCHED_RR still in place, the switch back to normal scheduling never
    // happened.
    QCOMPARE(policy(), SCHED_OTHER);
#endif
}

void TestStartup::niceLevelByItself()
{
#ifndef Q_OS_LINUX
    QSKIP("nice levels are Linux's");
#else
    // The step is taken where real-time is refused and rtkit is not there;
    // RLIMIT_NICE lets an ordinary user take it, which root may not grant
    // here, so root takes it by CAP_SYS_NICE.
    if (!mayRenice())
        QSKIP("this process may not lower its nice level (not root, no CAP_SYS_NICE)");
    using Way = RealtimeStep::Way;
    // The calling thread's level before, to show at the end that the other thread's change did not
    // touch it.
    const int before = getpriority(PRIO_PROCESS, 0);
    int niceLevel = 0, policy = -1;
    bool rtkitRefused = false, taken = false;
    // In a thread that ends, leaving this one as it was.
    std::thread([&] {
        // Both rtkit steps must fail. When this process may renice, it may also raise itself, so
        // the previous test has already pointed the system bus at a missing socket.
        rtkitRefused = !takeRealtimeStep({Way::Rtkit, 10, realtimeBurstUs})
            && !takeRealtimeStep({Way::RtkitNice, preferredNiceLevel, 0});
        taken = takeRealtimeStep({Way::Nice, preferredNiceLevel, 0});
        niceLevel = getpriority(PRIO_PROCESS, id_t(gettid()));
        policy = sched_getscheduler(0);
    }).join();
    QVERIFY(rtkitRefused);
    QVERIFY(taken);
    QCOMPARE(niceLevel, preferredNiceLevel);
    // The raw policy is read here: the nice step also sets SCHED_RESET_ON_FORK.
    QCOMPARE(policy, SCHED_OTHER | SCHED_RESET_ON_FORK);
    // Nice levels are per thread on Linux, so this thread's level is as it was.
    QCOMPARE(getpriority(PRIO_PROCESS, 0), before);
#endif
}

// Creates the QApplication that the windows and the message box need.
QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
