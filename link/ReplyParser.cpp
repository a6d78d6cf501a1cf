#include "ReplyParser.h"

#include "Protocol.h"

qsizetype consumeReplies(QByteArrayView buffer, const std::function<void(const Reply &)> &onReply)
{
    // Walk an offset rather than removing from the front each time: a large
    // datagram of junk would otherwise cost quadratic time.
    qsizetype pos = 0;
    while (pos < buffer.size()) {
        const QByteArrayView rest = buffer.sliced(pos);
        if (rest.front() == Protocol::timerTag) {
            if (rest.size() < Protocol::timerReplyLength)
                break;
            onReply({Reply::Kind::Timer, Protocol::runTime(rest)});
            pos += Protocol::timerReplyLength;
        } else if (rest.front() == Protocol::countersTag) {
            if (rest.size() < Protocol::countersReplyLength)
                break;
            onReply({Reply::Kind::Counters});
            pos += Protocol::countersReplyLength;
        } else {
            ++pos;
        }
    }
    return pos;
}
