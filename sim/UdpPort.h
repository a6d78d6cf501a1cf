#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>

#include <functional>

class QSocketNotifier;
class QUdpSocket;

// A bound UDP socket that stamps every datagram with the moment it arrived,
// on the monotonic clock. On Linux that is the kernel's receive stamp:
// stamping on read instead would add the process's own wake-up delay to
// every arrival and bias the benchmarks. Windows gives no such stamp, so
// there a datagram is stamped when it is read.
class UdpPort : public QObject
{
    Q_OBJECT

public:
    struct Datagram
    {
        QByteArray payload;
        QHostAddress sender;
        quint16 senderPort;
        qint64 receivedUs; // monotonic microseconds
    };

    explicit UdpPort(QObject *parent = nullptr);
    ~UdpPort() override;

    bool bind(const QHostAddress &address, quint16 port, QString &error);
    void close();
    bool send(const QByteArray &payload, const QHostAddress &to, quint16 port);
    // Called for each datagram as it is read.
    void onDatagram(std::function<void(const Datagram &)> handler)
    {
        m_handler = std::move(handler);
    }

    static qint64 monotonicMicroseconds();

private:
    void readPending();

#ifdef Q_OS_WIN
    QUdpSocket *m_socket = nullptr;
#else
    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
#endif
    std::function<void(const Datagram &)> m_handler;
};
