/*
 * Plays the counter instrument over UDP. Each datagram is logged. "XR" stamps the run's start,
 * "C1" opens a cycle and draws its faults, and "T" sends whatever that cycle still owes. The fault
 * choices made at "C1" wait in member flags until the "T", which clears them. Replies leave
 * through dispatch, which sends at once or after answerDelayMs on a precise timer, and through
 * maybeSplit, which may cut a reply into pieces while tracking what each piece completes. Two
 * generators keep the fault draws apart from the counter bytes. stop acts once, closing the socket
 * and log and emitting finished.
 */
#include "Simulator.h"

#include "Protocol.h"

#include <QTimer>

#include <algorithm>
#include <limits>

namespace {

// Keeps the payload as text only when every byte is printable ASCII other than space and comma,
// which would break the CSV row; otherwise it logs up to 32 bytes as hex.
QByteArray printable(const QByteArray &payload)
{
    for (const char c : payload)
        if (c < 0x21 || c > 0x7e || c == ',')
            return "hex:" + payload.left(32).toHex();
    return payload;
}

} // namespace

Simulator::Simulator(const SimOptions &options, QObject *parent)
    : QObject(parent)
    , m_options(options)
    , m_socket(new UdpPort(this))
    , m_rng(options.seed)
    , m_counterData(options.seed)
{
    m_socket->onDatagram([this](const UdpPort::Datagram &d) {
        // Datagrams that arrive after stop are neither logged nor answered.
        if (!m_stopped)
            handle(d);
    });
}

Simulator::~Simulator()
{
    // stop() returns at once if it has already run, so this does nothing more after an earlier
    // stop.
    stop();
}

bool Simulator::start(QString &error)
{
    if (!m_options.logPath.isEmpty()) {
        m_log.setFileName(m_options.logPath);
        // Truncated, so each run's log starts fresh with its header row.
        if (!m_log.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
            error
                = QStringLiteral("cannot write %1: %2").arg(m_options.logPath, m_log.errorString());
            return false;
        }
        m_log.write("t_us,dir,peer,size,what,timer_ms,completes\n");
        // Flushed now and then rather than per line, to keep the answer path short.
        auto *flush = new QTimer(this);
        connect(flush, &QTimer::timeout, this, [this] { m_log.flush(); });
        flush->start(100);
    }
    QString why;
    if (!m_socket->bind(m_options.address, m_options.port, why)) {
        error = QStringLiteral("cannot bind %1 port %2: %3")
                    .arg(m_options.address.toString())
                    .arg(m_options.port)
                    .arg(why);
        return false;
    }
    // The seconds count from start, not from the first datagram.
    if (m_options.stopAfterSeconds > 0)
        QTimer::singleShot(qint64(m_options.stopAfterSeconds * 1000), this, &Simulator::stop);
    return true;
}

void Simulator::stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    m_socket->close();
    if (m_log.isOpen())
        m_log.close();
    emit finished();
}

void Simulator::handle(const UdpPort::Datagram &datagram)
{
    const QByteArray &payload = datagram.payload;
    const Peer peer {datagram.sender, datagram.senderPort};
    // Logged before the pause check, so requests dropped during a pause still appear in the log.
    log(datagram.receivedUs, "rx", peer, payload.size(), printable(payload));
    // Any sender's first datagram, whatever its content, starts the pause clock.
    if (!m_firstUs)
        m_firstUs = datagram.receivedUs;
    if (paused())
        return;
    // Only exact payloads match; a request with extra bytes is logged and ignored.
    if (payload == Protocol::runExperiment) {
        m_runStartUs = datagram.receivedUs;
    } else if (payload == Protocol::requestCounters) {
        onCountersRequest(peer);
    } else if (payload == Protocol::requestTimer) {
        onTimerRequest(peer);
    }
    // "X", "XR" and anything else: taken in silence.
}

void Simulator::onCountersRequest(const Peer &peer)
{
    // Counts from 1, so the first "C1" is cycle 1 for --slow, --cut and --drop-every.
    ++m_cycles;
    // Decide this cycle's faults once, when it starts.
    m_glue = chance(m_options.glue);
    m_reorder = chance(m_options.reorder);
    // With --drop-every 2, cycle 2 gives 2/2 = 1 (odd) and drops the timer reply, cycle 4 gives 2
    // (even) and drops the counters reply, and cycle 6 drops the timer again.
    const bool drop = m_options.dropEvery > 0 && m_cycles % m_options.dropEvery == 0;
    // Alternate which reply a drop takes.
    m_dropTimer = drop && (m_cycles / m_options.dropEvery) % 2 == 1;
    const bool dropCounters = drop && !m_dropTimer;
    const bool cut = m_cycles == m_options.cutCycle;
    // Gluing and reordering need both replies whole: a cycle that loses one
    // or cuts it sends the other alone, in its own turn.
    m_holdCounters = !drop && !cut && (m_glue || m_reorder);
    // A run that takes time is known from its first request on.
    m_runTime.reset();
    if (m_options.runsTakeTime)
        m_runTime = drawRunTime();

    QList<Outgoing> out;
    if (chance(m_options.junk))
        out.append(junkDatagram());
    if (cut) {
        const QByteArray half = countersReply().bytes.left(Protocol::countersReplyLength / 2);
        // Half a reply with no ends listed: in the log it completes nothing.
        out.append({half, "counters-cut", -1, {}, -1});
    } else if (!dropCounters && !m_holdCounters) {
        out.append(maybeSplit(countersReply()));
    }
    // A held or dropped counters reply, with no junk drawn, leaves nothing to send yet.
    if (!out.isEmpty())
        dispatch(peer, out);
}

void Simulator::onTimerRequest(const Peer &peer)
{
    // A run time drawn at "C1" is reused so that the reply matches the delay that was waited.
    const quint32 ms = m_runTime ? *m_runTime : drawRunTime();
    const qsizetype timerLength = Protocol::timerReplyLength;
    const Outgoing timer {Protocol::timerReply(ms), "timer", ms, {timerLength}, timerLength};
    const Outgoing counters = countersReply();
    QList<Outgoing> out;
    // Not reordered gives counters then timer, with the timer ending at both.size(); reordered
    // gives timer first, ending at timerLength. The ends list both replies for the log.
    if (m_holdCounters && m_glue) {
        // Reordered, the timer reply leads in the datagram too.
        const Outgoing &first = m_reorder ? timer : counters;
        const QByteArray both = first.bytes + (m_reorder ? counters : timer).bytes;
        const qsizetype timerEnd = m_reorder ? timerLength : both.size();
        out.append(maybeSplit({both, "glued", ms, {first.bytes.size(), both.size()}, timerEnd}));
    } else if (m_holdCounters) {
        out.append(maybeSplit(timer));
        out.append(maybeSplit(counters));
    } else if (!m_dropTimer) {
        out.append(maybeSplit(timer));
    }
    m_holdCounters = m_glue = m_reorder = m_dropTimer = false;
    // The cycle ends here, answered or dropped; a count stops the simulator
    // once its last cycle's replies are out.
    const bool last = m_options.stopAfterCycles > 0 && m_cycles >= m_options.stopAfterCycles;
    // The last cycle dispatches even with nothing to send, so the stop still waits for any answer
    // delay.
    if (!out.isEmpty() || last)
        dispatch(peer, out, last);
}

void Simulator::dispatch(const Peer &peer, QList<Outgoing> datagrams, bool thenStop)
{
    // The datagrams are moved into the lambda because it may outlive this call. m_stopped is
    // rechecked because the simulator may have stopped during the delay, and a pause that begins
    // during the delay cuts the batch off at that point.
    const auto send = [this, peer, datagrams = std::move(datagrams), thenStop] {
        if (m_stopped)
            return;
        for (const Outgoing &d : datagrams) {
            if (paused())
                break;
            // Stamped before the send: the peer may answer before the call returns.
            const qint64 at = UdpPort::monotonicMicroseconds();
            m_socket->send(d.bytes, peer.address, peer.port);
            log(at, "tx", peer, d.bytes.size(), d.what, d.timerMs, int(d.ends.size()));
        }
        if (thenStop)
            stop();
    };
    // The delay is computed when dispatch is called, so a counters reply at "C1" also waits out
    // the remaining run time when it was drawn there.
    if (const int delayMs = answerDelayMs(); delayMs > 0)
        QTimer::singleShot(delayMs, Qt::PreciseTimer, this, send);
    else
        send();
}

int Simulator::answerDelayMs() const
{
    qint64 ms = m_options.delayMs;
    // m_cycles changes only at the next "C1", so both the counters and the timer answers of the
    // slow cycle are delayed.
    if (m_cycles == m_options.slowCycle)
        ms += m_options.slowMs;
    if (m_runTime) {
        // Rounded up: never before the run's end.
        const qint64 leftUs
            = m_runStartUs + qint64(*m_runTime) * 1000 - UdpPort::monotonicMicroseconds();
        ms += std::max<qint64>(0, (leftUs + 999) / 1000);
    }
    // Clamped so that a large --delay or --slow cannot overflow the timer's int.
    return int(std::min<qint64>(ms, std::numeric_limits<int>::max()));
}

quint32 Simulator::drawRunTime()
{
    if (m_options.runTimeIsCycle)
        return quint32(m_cycles);
    // Both bounds are inclusive, so "10" alone always gives 10.
    return std::uniform_int_distribution<quint32>(m_options.runTimeMin,
                                                  m_options.runTimeMax)(m_rng);
}

Simulator::Outgoing Simulator::countersReply()
{
    // Counter data holds every byte value, the two tags among them, as the
    // instrument's does: a reader that loses its place in the stream shows.
    QByteArray reply = Protocol::countersReply();
    std::uniform_int_distribution<int> byte(0, 255);
    // Starts at 1 to keep the first byte from Protocol::countersReply and randomize the rest.
    for (qsizetype i = 1; i < reply.size(); ++i)
        reply[i] = char(byte(m_counterData));
    // timerEnd stays at its default of -1: this reply completes no timer reply.
    return {reply, "counters", -1, {Protocol::countersReplyLength}};
}

QList<Simulator::Outgoing> Simulator::maybeSplit(const Outgoing &reply)
{
    // chance() draws from m_rng only when the split probability is above zero.
    if (!chance(m_options.split))
        return {reply};
    // Two to four pieces at distinct cut points; each completes the replies
    // that end in it, the last at least one.
    const int pieces = std::uniform_int_distribution<int>(2, 4)(m_rng);
    QList<qsizetype> cuts;
    while (cuts.size() < pieces - 1) {
        const qsizetype cut
            = std::uniform_int_distribution<qsizetype>(1, reply.bytes.size() - 1)(m_rng);
        if (!cuts.contains(cut))
            cuts.append(cut);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.append(reply.bytes.size());
    QList<Outgoing> out;
    qsizetype from = 0;
    for (qsizetype i = 0; i < cuts.size(); ++i) {
        Outgoing piece {reply.bytes.mid(from, cuts[i] - from),
                        reply.what + "-part" + QByteArray::number(i + 1),
                        -1,
                        {},
                        -1};
        // A reply ending in (from, cut] is completed by this piece, at an offset relative to it: a
        // glued 20-byte datagram with ends {8, 20} cut at 10 gives the first piece end 8 and the
        // second end 10.
        for (const qsizetype end : reply.ends)
            if (end > from && end <= cuts[i])
                piece.ends.append(end - from);
        // Only the piece that holds the timer reply's last byte carries its run time into the log.
        if (reply.timerEnd > from && reply.timerEnd <= cuts[i]) {
            piece.timerMs = reply.timerMs;
            piece.timerEnd = reply.timerEnd - from;
        }
        out.append(piece);
        from = cuts[i];
    }
    return out;
}

Simulator::Outgoing Simulator::junkDatagram()
{
    // One to 64 bytes, each drawn until it is neither tag byte.
    const int size = std::uniform_int_distribution<int>(1, 64)(m_rng);
    QByteArray bytes;
    std::uniform_int_distribution<int> byte(0, 255);
    while (bytes.size() < size) {
        const char c = char(byte(m_rng));
        // Junk must not be taken for a reply.
        if (c != Protocol::timerTag && c != Protocol::countersTag)
            bytes.append(c);
    }
    return {bytes, "junk", -1, {}, -1};
}

bool Simulator::paused() const
{
    // Before any datagram has come, nothing counts as paused.
    if (!m_firstUs)
        return false;
    const double sinceStartS = (UdpPort::monotonicMicroseconds() - *m_firstUs) / 1e6;
    // The window is [start, start + length) in seconds since the first datagram.
    return m_options.pauseS > 0 && sinceStartS >= m_options.pauseStartS
        && sinceStartS < m_options.pauseStartS + m_options.pauseS;
}

bool Simulator::chance(double p)
{
    // A zero probability draws nothing, so enabling one fault shifts the draws made for the
    // others; a probability of 1 always holds, since the draw is below 1.
    return p > 0 && std::uniform_real_distribution<double>(0, 1)(m_rng) < p;
}

void Simulator::log(qint64 atUs, const char *direction, const Peer &peer, qsizetype size,
                    const QByteArray &what, qint64 timerMs, int completes)
{
    if (!m_log.isOpen())
        return;
    // One CSV row: time in µs, direction, address:port, size, description, timer run time (empty
    // when negative) and the number of replies completed.
    m_log.write(QByteArray::number(atUs) + ',' + direction + ','
                + peer.address.toString().toLatin1() + ':' + QByteArray::number(peer.port) + ','
                + QByteArray::number(size) + ',' + what + ','
                + (timerMs >= 0 ? QByteArray::number(timerMs) : QByteArray()) + ','
                + QByteArray::number(completes) + '\n');
}
