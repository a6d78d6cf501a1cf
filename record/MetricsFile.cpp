/*
 * Writes the metrics text to a file on a low-priority worker thread. update keeps only the newest
 * text under the mutex and queues a write only when none is waiting, so a burst of updates
 * collapses into one write. writePending saves that text and emits failed on error. writeLast
 * stops the thread, drops any pending text and writes on the caller's thread.
 */
#include "MetricsFile.h"

#include "WholeFile.h"

#include <QMutexLocker>
#include <QSaveFile>
#include <QThread>

namespace {

// On Windows a collector reading the file at that moment can refuse the
// rename over it; a moment later it has let go.
constexpr int attempts = 3;
constexpr int retryAfterMs = 100;

bool saveWhole(const QString &path, const QByteArray &text, QString &why)
{
    // Tries at most three times, 100 ms apart; `why` keeps the last error.
    for (int attempt = 1;; ++attempt) {
        QSaveFile file(path);
        // commit renames the finished file into place, so a reader never sees half of it.
        if (file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit())
            return true;
        why = file.errorString();
        if (attempt == attempts)
            return false;
        QThread::msleep(retryAfterMs);
    }
}

} // namespace

MetricsFile::MetricsFile(const QString &path, QObject *parent)
    : QObject(parent)
    , m_path(path)
    , m_thread(new QThread(this))
    , m_writer(new QObject)
{
    m_writer->moveToThread(m_thread);
    // The writer has no parent so it can move threads; it is deleted once the thread stops.
    connect(m_thread, &QThread::finished, m_writer, &QObject::deleteLater);
    m_thread->start(QThread::LowPriority);
}

MetricsFile::~MetricsFile()
{
    stopThread();
}

void MetricsFile::stopThread()
{
    m_thread->quit();
    m_thread->wait();
}

bool MetricsFile::canWrite(QString &why) const
{
    return canWriteWhole(m_path, why);
}

void MetricsFile::update(const QByteArray &text)
{
    QMutexLocker lock(&m_mutex);
    const bool waiting = m_pending.has_value();
    m_pending = text;
    if (!waiting)
        QMetaObject::invokeMethod(
            m_writer, [this] { writePending(); }, Qt::QueuedConnection);
}

void MetricsFile::writePending()
{
    QByteArray text;
    {
        QMutexLocker lock(&m_mutex);
        if (!m_pending)
            return;
        // Moving the text out under the lock lets the slow file write run unlocked, so update is
        // not blocked.
        text = std::move(*m_pending);
        m_pending.reset();
    }
    QString why;
    if (!saveWhole(m_path, text, why))
        emit failed(why);
}

bool MetricsFile::writeLast(const QByteArray &text, QString &why)
{
    // Stopping the thread first means no queued write can land after, and overwrite, the final
    // figures.
    stopThread();
    {
        QMutexLocker lock(&m_mutex);
        m_pending.reset();
    }
    return saveWhole(m_path, text, why);
}
