/*
 * Reads the calling thread's Windows priority and names three levels by word; any other level is
 * shown as its number.
 */
#include "Scheduling.h"

#include <windows.h>

QString threadScheduling()
{
    switch (::GetThreadPriority(::GetCurrentThread())) {
    case THREAD_PRIORITY_TIME_CRITICAL:
        return QStringLiteral("time-critical");
    case THREAD_PRIORITY_HIGHEST:
        return QStringLiteral("highest");
    case THREAD_PRIORITY_NORMAL:
        return QStringLiteral("normal");
    default:
        return QStringLiteral("priority %1").arg(::GetThreadPriority(::GetCurrentThread()));
    }
}
