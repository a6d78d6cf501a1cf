/*
 * Reads dotted-decimal IPv4 text by hand, one octet at a time with a single cursor, and gives an
 * address only for exactly four octets of 0 to 255 without leading zeros, with a first octet from
 * 1 to 223.
 */
#include "InstrumentAddress.h"

#include <array>

std::optional<QHostAddress> parseInstrumentAddress(QStringView text)
{
    // By hand rather than by QHostAddress, which reads "010" as octal and
    // "10.1.23" as three parts.
    std::array<quint32, 4> octets {};
    qsizetype at = 0;
    for (qsizetype i = 0; i < 4; ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != u'.')
                return std::nullopt;
            ++at;
        }
        const qsizetype begin = at;
        quint32 value = 0;
        // At most three digits per octet, so the value stays under 1000; "1234" stops after "123",
        // and the leftover "4" then fails the dot or end check.
        while (at < text.size() && at - begin < 3 && text[at] >= u'0' && text[at] <= u'9')
            value = value * 10 + quint32(text[at++].unicode() - u'0');
        const qsizetype digits = at - begin;
        if (digits == 0 || (digits > 1 && text[begin] == u'0') || value > 255)
            return std::nullopt;
        octets[i] = value;
    }
    if (at != text.size())
        return std::nullopt;
    // 0/8 this network; 224/4 multicast; 240/4 reserved and broadcast.
    if (octets[0] == 0 || octets[0] >= 224)
        return std::nullopt;
    return QHostAddress((octets[0] << 24) | (octets[1] << 16) | (octets[2] << 8) | octets[3]);
}
