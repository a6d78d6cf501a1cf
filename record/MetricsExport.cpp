#include "MetricsExport.h"

#include "MetricsFile.h"
#include "PrometheusText.h"
#include "Recorder.h"
#include "RunStatistics.h"
#include "Scheduling.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

namespace {

void say(const QString &what)
{
    std::fprintf(stderr, "vantrel-record: %s\n", qUtf8Printable(what));
}

} // namespace

MetricsExport::MetricsExport(const RecordOptions &options, const RunStatistics &stats,
                             QObject *parent)
    : QObject(parent)
    , m_options(options)
    , m_stats(stats)
    , m_file(new MetricsFile(options.metricsPath, this))
    , m_timer(new QTimer(this))
{
    // Coarse: a write a little late matters to nobody, a wake-up less does.
    m_timer->setTimerType(Qt::CoarseTimer);
    m_timer->setInterval(std::chrono::seconds(options.intervalS));
    connect(m_timer, &QTimer::timeout, this, [this] { m_file->update(text()); });
    connect(m_file, &MetricsFile::failed, this, [this](const QString &why) {
        if (!m_failing)
            say(QStringLiteral("cannot write --metrics '%1': %2; trying again every %3 s")
                    .arg(m_options.metricsPath, why)
                    .arg(m_options.intervalS));
        m_failing = true;
    });
}

bool MetricsExport::start()
{
    QString why;
    if (!m_file->canWrite(why)) {
        say(QStringLiteral("cannot write --metrics '%1': %2").arg(m_options.metricsPath, why));
        return false;
    }
    m_timer->start();
    return true;
}

QByteArray MetricsExport::text() const
{
    // Answering: a cycle has ended, and not the last few all lost, the
    // count after which the recorder takes a new instrument to be silent.
    const bool up = m_stats.cycles > 0 && m_stats.lostInARow < Recorder::silentCyclesToGiveUp;
    const RecorderInfo info {QCoreApplication::applicationVersion(), m_options.waitMs,
                             threadScheduling(), m_options.intervalS};
    return prometheusText(info, {{m_options.address.toString(), m_stats, up}},
                          std::chrono::system_clock::now());
}

bool MetricsExport::writeLast()
{
    m_timer->stop();
    QString why;
    if (m_file->writeLast(text(), why))
        return true;
    say(QStringLiteral("cannot write --metrics '%1': %2").arg(m_options.metricsPath, why));
    return false;
}
