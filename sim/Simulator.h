#pragma once

#include "SimOptions.h"
#include "UdpPort.h"

#include <QFile>
#include <QObject>

#include <optional>
#include <random>

// The simulated instrument: answers requests with replies, optionally
// bent by faults, and logs every datagram in and out.
class Simulator : public QObject
{
    Q_OBJECT

public:
    explicit Simulator(const SimOptions &options, QObject *parent = nullptr);
    ~Simulator() override;

    bool start(QString &error);
    void stop();

signals:
    void finished();

private:
    struct Peer
    {
        QHostAddress address;
        quint16 port;
    };
    // What a datagram sent completes, for the log.
    struct Outgoing
    {
        QByteArray bytes;
        QByteArray what;
        qint64 timerMs = -1; // run time of the timer reply this datagram completes
        QList<qsizetype> ends; // where in `bytes` each reply it completes ends
        qsizetype timerEnd = -1; // where in `bytes` the timer reply ends
    };

    void handle(const UdpPort::Datagram &datagram);
    void onCountersRequest(const Peer &peer);
    void onTimerRequest(const Peer &peer);
    // Sends now, or after the configured delay, keeping the order; with
    // `thenStop`, stops once they are sent.
    void dispatch(const Peer &peer, QList<Outgoing> datagrams, bool thenStop = false);
    QList<Outgoing> maybeSplit(const Outgoing &reply);
    Outgoing countersReply();
    quint32 drawRunTime();
    // How long this cycle's answers wait before they go.
    int answerDelayMs() const;
    Outgoing junkDatagram();
    bool chance(double p);
    // Within --pause's stretch: nothing goes out.
    bool paused() const;
    void log(qint64 atUs, const char *direction, const Peer &peer, qsizetype size,
             const QByteArray &what, qint64 timerMs = -1, int completes = 0);

    SimOptions m_options;
    UdpPort *m_socket;
    QFile m_log;
    std::mt19937 m_rng;
    // The counters' data, drawn apart so that the faults drawn stay those of
    // the seed whatever the data.
    std::mt19937 m_counterData;
    qint64 m_cycles = 0; // counters requests seen
    qint64 m_runStartUs = 0; // when the last "XR" came
    // When the first datagram came: --pause counts from it, so that a
    // client slow to start, as under Wine, meets the pause all the same.
    std::optional<qint64> m_firstUs;
    std::optional<quint32> m_runTime; // this cycle's, where drawn at its "C1"
    // Fault choices for the cycle under way.
    bool m_holdCounters = false;
    bool m_glue = false;
    bool m_reorder = false;
    bool m_dropTimer = false;
    bool m_stopped = false;
};
