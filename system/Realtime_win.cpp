#include "Realtime.h"

#include <windows.h>

namespace {

// Windows 11 slows a process whose windows are minimized or covered: it runs
// it as efficiency work and may ignore the timer resolution it asks for. A
// person starts the tool and works in other windows for hours, so the
// process opts out of both. Windows 10 before 21H2 knows only the first
// kind, and refuses a mask that names the second; Wine knows neither.
void optOutOfPowerThrottling()
{
    PROCESS_POWER_THROTTLING_STATE state {};
    state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
    state.StateMask = 0; // each kind named in the control mask: off
    for (const ULONG kinds : {ULONG(PROCESS_POWER_THROTTLING_EXECUTION_SPEED
                                    | PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION),
                              ULONG(PROCESS_POWER_THROTTLING_EXECUTION_SPEED)}) {
        state.ControlMask = kinds;
        if (::SetProcessInformation(::GetCurrentProcess(), ProcessPowerThrottling, &state,
                                    sizeof state))
            return;
    }
}

} // namespace

// An ordinary user's process may raise its own threads within its priority
// class: time-critical is the top of the normal class (15), above every
// desktop program's threads and below the real-time class the system's own
// work runs in. MMCSS would lift the thread into that class while
// throttling it at a share the system sets, which suits periodic media
// work rather than one short wait a cycle.
QThread *raiseThreadPriority(QObject *context, RealtimeReport report)
{
    RealtimeOutcome outcome;
    if (::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL)) {
        outcome.way = RealtimeOutcome::Way::Itself;
        outcome.policy = QStringLiteral("THREAD_PRIORITY_TIME_CRITICAL");
        outcome.priority = ::GetThreadPriority(::GetCurrentThread());
    }
    optOutOfPowerThrottling();
    reportRealtimeOutcome(context, report, outcome);
    return nullptr;
}
