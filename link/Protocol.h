#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtEndian>
#include <QtGlobal>

// The instrument's UDP protocol: four short ASCII commands out, two
// fixed-length binary replies back. Every command is one datagram holding
// exactly its characters, with no terminator. The program, the simulated
// instrument and the tests all speak it from here.
namespace Protocol {

inline constexpr quint16 instrumentPort = 37829; // remote port
inline constexpr quint16 localPort = 37829; // our own bound port

inline const QByteArray reset = QByteArrayLiteral("X");
inline const QByteArray runExperiment = QByteArrayLiteral("XR");
inline const QByteArray requestCounters = QByteArrayLiteral("C1");
inline const QByteArray requestTimer = QByteArrayLiteral("T");

inline constexpr char timerTag = 'T';
inline constexpr char countersTag = 'C';
// 'T' then the run time in milliseconds, unsigned 32-bit little-endian.
inline constexpr qsizetype timerReplyLength = 5;
// 'C' then 1025 bytes of counter data that the tool ignores.
inline constexpr qsizetype countersReplyLength = 1026;

inline QByteArray timerReply(quint32 runTimeMs)
{
    QByteArray reply(timerReplyLength, timerTag);
    qToLittleEndian(runTimeMs, reply.data() + 1);
    return reply;
}

// The run time that a whole timer reply carries.
inline quint32 runTime(QByteArrayView timerReply)
{
    return qFromLittleEndian<quint32>(timerReply.data() + 1);
}

// The counter data is all zeros: nothing reads it.
inline QByteArray countersReply()
{
    QByteArray reply(countersReplyLength, '\0');
    reply[0] = countersTag;
    return reply;
}

} // namespace Protocol
