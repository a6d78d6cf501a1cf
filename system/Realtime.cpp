/*
 * Turns the limits the system reports into an ordered list of ways to raise a thread's scheduling.
 * It also records the step that was taken as a policy and level, and formats that record by name
 * and for a person. realtimeSteps and realtimeOutcome only compute; the platform files take the
 * steps and pass the outcome to reportRealtimeOutcome, which delivers it to a callback on another
 * object's thread.
 */
#include "Realtime.h"

#include <QMetaObject>
#include <QObject>

#include <algorithm>

QList<RealtimeStep> realtimeSteps(const RealtimeLimits &limits)
{
    using Way = RealtimeStep::Way;
    QList<RealtimeStep> steps;
    // Without an RLIMIT_RTPRIO only root or CAP_SYS_NICE may: the call
    // tells, at no cost.
    const int own = limits.rtprio > 0 ? std::min(limits.rtprio, preferredRealtimePriority)
                                      : preferredRealtimePriority;
    // Always appended first, so the list is never empty and first() on it has a step.
    steps.append({Way::Scheduler, own, realtimeBurstUs});
    // rtkit refuses a priority above its maximum and a process whose
    // RLIMIT_RTTIME is unset or above its own ceiling.
    if (limits.rtkit && limits.rtkit->maxRealtimePriority > 0 && limits.rtkit->rttimeUSecMax > 0)
        steps.append({Way::Rtkit,
                      std::min(limits.rtkit->maxRealtimePriority, preferredRealtimePriority),
                      std::min(limits.rtkit->rttimeUSecMax, realtimeBurstUs)});
    if (limits.niceFloor < 0)
        steps.append({Way::Nice, std::max(limits.niceFloor, preferredNiceLevel), 0});
    if (limits.rtkit && limits.rtkit->minNiceLevel < 0)
        steps.append({Way::RtkitNice, std::max(limits.rtkit->minNiceLevel, preferredNiceLevel), 0});
    return steps;
}

RealtimeOutcome realtimeOutcome(const std::optional<RealtimeStep> &taken)
{
    using Way = RealtimeStep::Way;
    if (!taken)
        return {};
    RealtimeOutcome outcome;
    // Both rtkit steps record the rtkit way; real-time steps fill priority, nice steps fill
    // niceLevel, and the other stays empty.
    const bool rtkit = taken->way == Way::Rtkit || taken->way == Way::RtkitNice;
    outcome.way = rtkit ? RealtimeOutcome::Way::Rtkit : RealtimeOutcome::Way::Itself;
    if (taken->way == Way::Scheduler || taken->way == Way::Rtkit) {
        outcome.policy = QStringLiteral("SCHED_RR");
        outcome.priority = taken->level;
    } else {
        outcome.policy = QStringLiteral("SCHED_OTHER");
        outcome.niceLevel = taken->level;
    }
    return outcome;
}

QString RealtimeOutcome::wayName() const
{
    switch (way) {
    case Way::Itself:
        return QStringLiteral("itself");
    case Way::Rtkit:
        return QStringLiteral("rtkit");
    case Way::None:
        // None falls through to the shared return below.
        break;
    }
    return QStringLiteral("none");
}

QString RealtimeOutcome::text() const
{
    if (way == Way::None)
        return QStringLiteral("none");
    QString what = policy;
    // Only the level that was set is appended, as in "SCHED_OTHER nice -11, through rtkit".
    if (priority)
        what += QStringLiteral(" priority %1").arg(*priority);
    if (niceLevel)
        what += QStringLiteral(" nice %1").arg(*niceLevel);
    return what
        + (way == Way::Rtkit ? QStringLiteral(", through rtkit") : QStringLiteral(", by itself"));
}

void reportRealtimeOutcome(QObject *context, const RealtimeReport &report,
                           const RealtimeOutcome &outcome)
{
    // Queued even on context's own thread, so the report never arrives before the caller returns;
    // a null context or empty report sends nothing.
    if (context && report)
        QMetaObject::invokeMethod(
            context, [report, outcome] { report(outcome); }, Qt::QueuedConnection);
}
