#include "UdpPort.h"

#include <QNetworkDatagram>
#include <QNetworkProxy>
#include <QUdpSocket>

#include <chrono>

UdpPort::UdpPort(QObject *parent)
    : QObject(parent)
{ }

UdpPort::~UdpPort()
{
    close();
}

qint64 UdpPort::monotonicMicroseconds()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

bool UdpPort::bind(const QHostAddress &address, quint16 port, QString &error)
{
    if (address.protocol() != QAbstractSocket::IPv4Protocol) {
        error = QStringLiteral("%1 is not an IPv4 address").arg(address.toString());
        return false;
    }
    close();
    m_socket = new QUdpSocket(this);
    m_socket->setProxy(QNetworkProxy::NoProxy);
    // Windows would otherwise let a second simulator share the port, and
    // each would see only some of the requests.
    if (!m_socket->bind(address, port, QAbstractSocket::DontShareAddress)) {
        error = m_socket->errorString();
        close();
        return false;
    }
    connect(m_socket, &QUdpSocket::readyRead, this, &UdpPort::readPending);
    return true;
}

void UdpPort::close()
{
    if (!m_socket)
        return;
    // Later: close() may come from a handler, inside the socket's own signal.
    m_socket->close();
    m_socket->deleteLater();
    m_socket = nullptr;
}

bool UdpPort::send(const QByteArray &payload, const QHostAddress &to, quint16 port)
{
    return m_socket && m_socket->writeDatagram(payload, to, port) == payload.size();
}

void UdpPort::readPending()
{
    // A handler may close the port; m_socket is checked on every pass.
    while (m_socket && m_socket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_socket->receiveDatagram();
        const qint64 receivedUs = monotonicMicroseconds();
        if (!datagram.isValid())
            return;
        if (m_handler)
            m_handler({datagram.data(), datagram.senderAddress(), quint16(datagram.senderPort()),
                       receivedUs});
    }
}
