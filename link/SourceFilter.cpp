#include "SourceFilter.h"

#ifdef Q_OS_LINUX
#include <linux/filter.h>
#include <sys/socket.h>

#include <vector>
#endif

bool attachSourceFilter(qintptr descriptor, const QList<QHostAddress> &sources)
{
#ifdef Q_OS_LINUX
    // A jump skips at most 255 instructions.
    if (descriptor < 0 || sources.isEmpty() || sources.size() > 255)
        return false;
    // Classic BPF over the datagram: load the IPv4 header's source address
    // (offset 12 from the network header, in host order once loaded), then
    // keep the whole datagram if it is one of the instruments', none of it
    // otherwise.
    const auto n = quint8(sources.size());
    std::vector<sock_filter> program {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, quint32(SKF_NET_OFF + 12))};
    for (quint8 i = 0; i < n; ++i) {
        if (sources[i].protocol() != QAbstractSocket::IPv4Protocol)
            return false;
        // Equal: on to the last instruction, which keeps it; else the next.
        program.push_back(
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, sources[i].toIPv4Address(), quint8(n - i), 0));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu));
    const sock_fprog filter {static_cast<unsigned short>(program.size()), program.data()};
    return ::setsockopt(int(descriptor), SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) == 0;
#else
    Q_UNUSED(descriptor);
    Q_UNUSED(sources);
    return false;
#endif
}
