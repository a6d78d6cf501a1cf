#include "StopRequest.h"

#include <QMetaObject>
#include <QObject>

#include <windows.h>

namespace {

// The console calls its handler on a thread of its own, with no argument
// to carry the receiver: the event loop is reached through a queued call.
QObject *stopContext = nullptr;
std::function<void()> stopRequested;

BOOL WINAPI onConsoleEvent(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    QMetaObject::invokeMethod(stopContext, stopRequested, Qt::QueuedConnection);
    // Once: a second Ctrl+C finds the console's own handler, which ends the
    // process at once.
    ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    return TRUE;
}

} // namespace

bool callOnStopRequest(QObject *context, std::function<void()> stop, QString &error)
{
    stopContext = context;
    stopRequested = std::move(stop);
    if (!::SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
        error = QStringLiteral("cannot handle console events (error %1)").arg(::GetLastError());
        return false;
    }
    return true;
}
