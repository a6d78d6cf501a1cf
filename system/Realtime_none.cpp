#include "Realtime.h"

// No way of raising a thread is known here: it runs as it was started.
QThread *raiseThreadPriority(QObject *context, RealtimeReport report)
{
    reportRealtimeOutcome(context, report, {});
    return nullptr;
}
