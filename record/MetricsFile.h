#pragma once

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QString>

#include <optional>

class QThread;

// A file a collector reads while it is rewritten: each write goes to a
// temporary file renamed over it, so a reader sees the last whole text or
// the new one, never one half written. The writes run on a thread of their
// own, so a slow disk (a rename, a flush to it) never delays a cycle.
class MetricsFile : public QObject
{
    Q_OBJECT

public:
    explicit MetricsFile(const QString &path, QObject *parent = nullptr);
    ~MetricsFile() override;

    // Whether the file can be written, found as it is written but given up:
    // nothing is left behind.
    bool canWrite(QString &why) const;
    // Writes `text` in the background; a text still waiting there is
    // replaced, so a stalled disk holds one text at most.
    void update(const QByteArray &text);
    // Waits for the write under way, then writes `text` here, as the last:
    // false, with why, where that fails.
    bool writeLast(const QByteArray &text, QString &why);

signals:
    // A write from update() failed; the next one tries again.
    void failed(const QString &why);

private:
    void writePending();
    void stopThread();

    const QString m_path;
    QThread *m_thread;
    QObject *m_writer; // lives on m_thread; runs writePending() there
    QMutex m_mutex;
    std::optional<QByteArray> m_pending;
};
