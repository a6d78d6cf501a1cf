#include "InstrumentLink.h"

#include "SourceFilter.h"

#include <QNetworkDatagram>
#include <QNetworkProxy>
#include <QUdpSocket>
#include <QVariant>

namespace {
// Datagrams handled per pass before yielding to the event loop, so a flood
// on the port cannot starve the window or the timers.
constexpr int maxDatagramsPerPass = 64;
// Room for many cycles of replies while the window is busy elsewhere. The
// kernel may grant less (net.core.rmem_max), which is no failure.
constexpr int receiveBufferBytes = 1 << 20;
} // namespace

InstrumentLink::InstrumentLink(const LinkPorts &ports, QObject *parent)
    : QObject(parent)
    , m_socket(new QUdpSocket(this))
    , m_ports(ports)
{
    // The instrument is on the local network: its datagrams never go through
    // a proxy, and the system's proxy settings are not even asked for (where
    // Qt asks libproxy, that waits on the system bus, with no end if the bus
    // never answers).
    m_socket->setProxy(QNetworkProxy::NoProxy);
    // readyRead comes once for however many datagrams are waiting.
    connect(m_socket, &QUdpSocket::readyRead, this, &InstrumentLink::drainPending);
}

bool InstrumentLink::setRemoteHost(const QString &address)
{
    QHostAddress host;
    return host.setAddress(address) && setRemotes({{host, m_ports.remotePort}});
}

bool InstrumentLink::setRemotes(const QList<Remote> &remotes)
{
    for (const Remote &remote : remotes)
        if (remote.address.protocol() != QAbstractSocket::IPv4Protocol)
            return false;
    m_remotes = remotes;
    return true;
}

InstrumentLink::BindResult InstrumentLink::bind()
{
    // No address sharing: a second copy of the program must be refused.
    if (m_socket->bind(m_ports.localAddress, m_ports.localPort,
                       QAbstractSocket::DontShareAddress)) {
        m_socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption,
                                  QVariant(receiveBufferBytes));
        // Foreign datagrams are best dropped before they take queue space;
        // where the kernel cannot, drainPending() still drops them.
        QList<QHostAddress> sources;
        for (const Remote &remote : std::as_const(m_remotes))
            sources.append(remote.address);
        attachSourceFilter(m_socket->socketDescriptor(), sources);
        return BindResult::Bound;
    }
    return m_socket->error() == QAbstractSocket::AddressInUseError ? BindResult::AddressInUse
                                                                   : BindResult::Failed;
}

bool InstrumentLink::send(int remote, const QByteArray &command)
{
    if (m_socket->state() != QAbstractSocket::BoundState || remote < 0
        || remote >= m_remotes.size())
        return false;
    const Remote &to = m_remotes[remote];
    return m_socket->writeDatagram(command, to.address, to.port) == command.size();
}

int InstrumentLink::remoteOf(const QHostAddress &sender, quint16 senderPort) const
{
    // The one instrument is known by its address alone, whatever port it
    // answers from; of several at one address, each by its port.
    int byAddress = -1;
    for (int i = 0; i < m_remotes.size(); ++i) {
        if (!sender.isEqual(m_remotes[i].address, QHostAddress::ConvertV4MappedToIPv4))
            continue;
        if (m_remotes[i].port == senderPort)
            return i;
        byAddress = byAddress == -1 ? i : -2;
    }
    return byAddress;
}

void InstrumentLink::close()
{
    m_socket->close();
}

int InstrumentLink::state() const
{
    return int(m_socket->state());
}

QString InstrumentLink::errorString() const
{
    return m_socket->errorString();
}

quint16 InstrumentLink::localPort() const
{
    return m_socket->localPort();
}

void InstrumentLink::drainPending()
{
    m_drainQueued = false;
    for (int n = 0; n < maxDatagramsPerPass; ++n) {
        if (m_socket->state() != QAbstractSocket::BoundState || !m_socket->hasPendingDatagrams())
            return;
        const QNetworkDatagram datagram = m_socket->receiveDatagram();
        if (!datagram.isValid())
            return;
        // Only an instrument may write figures into the window or the record.
        const int remote = remoteOf(datagram.senderAddress(), quint16(datagram.senderPort()));
        if (remote < 0)
            continue;
        emit dataArrival(datagram.data(), remote);
    }
    if (!m_drainQueued && m_socket->hasPendingDatagrams()) {
        m_drainQueued = true;
        QMetaObject::invokeMethod(this, &InstrumentLink::drainPending, Qt::QueuedConnection);
    }
}
