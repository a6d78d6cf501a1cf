#include "MetricsExport.h"

#include "InstrumentRun.h"
#include "MetricsFile.h"
#include "PrometheusText.h"
#include "RunStatistics.h"
#include "Scheduling.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

void say(const QString &what)
{
    std::fprintf(stderr, "vantrel-record: %s\n", qUtf8Printable(what));
}

} // namespace

MetricsExport::MetricsExport(const RecordOptions &options, const QList<const InstrumentRun *> &runs,
                             QObject *parent)
    : QObject(parent)
    , m_options(options)
    , m_runs(runs)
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
    const RecorderInfo info {QCoreApplication::applicationVersion(), m_options.waitMs,
                             threadScheduling(), m_options.intervalS};
    std::vector<InstrumentMetrics> instruments;
    for (const InstrumentRun *run : m_runs) {
        // Labelled by its address, as the alerting rules know it, and by
        // ADDRESS:PORT where another instrument of the run shares it.
        const bool shared = std::count_if(m_runs.cbegin(), m_runs.cend(),
                                          [run](const InstrumentRun *other) {
                                              return other->where().address == run->where().address;
                                          })
            > 1;
        // Answering: a cycle has ended, and not the last few all lost, the
        // count after which the recorder takes a new instrument to be silent.
        const RunStatistics &stats = run->stats();
        const bool up = stats.cycles > 0 && stats.lostInARow < InstrumentRun::silentCyclesToGiveUp;
        instruments.push_back({shared ? run->name() : run->where().address.toString(), stats, up});
    }
    return prometheusText(info, instruments, std::chrono::system_clock::now());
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
