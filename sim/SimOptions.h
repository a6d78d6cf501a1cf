#pragma once

#include "Protocol.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <optional>

// How the simulated instrument behaves; filled from its command line. A
// cycle is a counters request ("C1") and the timer request ("T") after it.
struct SimOptions
{
    QHostAddress address = QHostAddress(QHostAddress::LocalHost);
    quint16 port = Protocol::instrumentPort;
    quint32 runTimeMin = 10; // reported run time, drawn per run from [min, max]
    quint32 runTimeMax = 10;
    bool runTimeIsCycle = false; // each cycle's number reported as its run time
    // Answers wait until the run they report has lasted since its "XR", as
    // the instrument's do; otherwise they go at once.
    bool runsTakeTime = false;
    int delayMs = 0; // before each answer
    qint64 slowCycle = 0; // this cycle's answers come slowMs later (0: none)
    int slowMs = 0;
    qint64 cutCycle = 0; // this cycle's counters reply is cut short (0: none)
    // Faults, each a probability per cycle (0 to 1).
    double split = 0; // a reply split over several datagrams
    double glue = 0; // both replies in one datagram
    double reorder = 0; // timer reply before counters reply
    double junk = 0; // a datagram of junk before the replies
    int dropEvery = 0; // drop one reply of every N-th cycle (0: never)
    // Silent from pauseStartS after the first datagram for pauseS seconds: nothing is
    // answered, as an instrument that is switched off and on (pauseS 0: never).
    double pauseStartS = 0;
    double pauseS = 0;
    quint32 seed = 1;
    QString logPath; // CSV of every datagram in and out
    qint64 stopAfterCycles = 0; // 0: no limit
    double stopAfterSeconds = 0; // 0: no limit
};

// Parses `arguments` (program name first). On error or --help, returns
// nothing and sets `message` to what to print; `isError` tells which.
std::optional<SimOptions> parseSimOptions(const QStringList &arguments, QString &message,
                                          bool &isError);
