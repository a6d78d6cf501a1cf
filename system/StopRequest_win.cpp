#include "StopRequest.h"

#include <QMetaObject>
#include <QObject>

#include <mutex>

#include <windows.h>

namespace {

// The console calls its handler on a thread of its own, with no argument
// to carry the receiver: the event loop is reached through a queued call
// to the receiver kept here, for as long as the receiver lives.
struct ConsoleStop
{
    std::mutex lock;
    QObject *context = nullptr;
    std::function<void()> stop;
};

ConsoleStop &consoleStop()
{
    static ConsoleStop instance;
    return instance;
}

BOOL WINAPI onConsoleEvent(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    ConsoleStop &to = consoleStop();
    const std::lock_guard held(to.lock);
    if (!to.context)
        return FALSE; // gone: the console's own handler ends the process
    QMetaObject::invokeMethod(to.context, to.stop, Qt::QueuedConnection);
    // Once: a second Ctrl+C finds the console's own handler, which ends the
    // process at once.
    ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    return TRUE;
}

} // namespace

bool callOnStopRequest(QObject *context, std::function<void()> stop, QString &error)
{
    ConsoleStop &to = consoleStop();
    {
        const std::lock_guard held(to.lock);
        to.context = context;
        to.stop = std::move(stop);
    }
    if (!::SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
        error = QStringLiteral("cannot handle console events (error %1)").arg(::GetLastError());
        return false;
    }
    // Removed before the receiver goes. The lock waits for a handler that
    // has already begun: once it is let go, no call can be queued to the
    // receiver, and one already queued goes with it.
    QObject::connect(context, &QObject::destroyed, [] {
        ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
        ConsoleStop &to = consoleStop();
        const std::lock_guard held(to.lock);
        to.context = nullptr;
        to.stop = nullptr;
    });
    return true;
}
