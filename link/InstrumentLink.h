#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

class QUdpSocket;

// Where the link talks: the instrument's UDP port and our own bound port.
// The shipped program uses the protocol's fixed ports; tests substitute
// loopback ports of their own.
struct LinkPorts
{
    quint16 remotePort;
    // Loopback in the tests and in the Windows demo build.
    QHostAddress localAddress = QHostAddress(QHostAddress::AnyIPv4);
    quint16 localPort;
};

// One instrument on the link: its address and UDP port.
struct Remote
{
    QHostAddress address;
    quint16 port;
};

// The program's one UDP socket to the instrument, or to several, each with a
// cycle of its own. It is bound once, sends one datagram per command, hands
// on every datagram from an instrument, telling which, and drops everything
// else.
class InstrumentLink : public QObject
{
    Q_OBJECT

public:
    enum class BindResult { Bound, AddressInUse, Failed };

    explicit InstrumentLink(const LinkPorts &ports, QObject *parent = nullptr);

    // The one instrument, at the remote port. Accepts only a literal IPv4
    // address; returns false for anything else.
    bool setRemoteHost(const QString &address);
    // Several instruments, numbered by their place in `remotes`; IPv4 only.
    // Two may share an address where their ports differ.
    bool setRemotes(const QList<Remote> &remotes);
    // Binds the local port. Where the platform allows, the kernel then drops
    // datagrams from any address but the remote host's, so the host must be
    // set first.
    BindResult bind();
    // Sends one datagram to instrument `remote` (the first by default).
    // Refuses on an unbound link: a send would otherwise bind the socket to
    // some port of the system's choosing.
    bool send(const QByteArray &command) { return send(0, command); }
    bool send(int remote, const QByteArray &command);
    void close();
    // 0 when closed, as QAbstractSocket::SocketState counts.
    int state() const;
    QString errorString() const;

    // Only the start-up tests ask: they bind a second copy to the same port.
    quint16 localPort() const;

signals:
    // One datagram's payload, from instrument `remote`.
    void dataArrival(const QByteArray &payload, int remote);

private:
    void drainPending();
    int remoteOf(const QHostAddress &sender, quint16 senderPort) const;

    QUdpSocket *m_socket;
    LinkPorts m_ports;
    QList<Remote> m_remotes;
    bool m_drainQueued = false;
};
