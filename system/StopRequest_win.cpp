#include "StopRequest.h"

#include <QMetaObject>
#include <QObject>

#include <mutex>

#include <windows.h>

namespace {

// How long a closing console's handler waits for the work to be written:
// Windows ends the process once it returns, or about 5 s after the console
// was closed, whichever comes first.
constexpr DWORD closingWaitMs = 4000;

// The console calls its handler on a thread of its own, with no argument
// to carry the receiver: the event loop is reached through a queued call
// to the receiver kept here, for as long as the receiver lives.
struct ConsoleStop
{
    std::mutex lock;
    QObject *context = nullptr;
    std::function<void()> stop;
    HANDLE stopped = nullptr; // set once `stop` has returned, or the receiver gone
};

ConsoleStop &consoleStop()
{
    static ConsoleStop instance;
    return instance;
}

BOOL WINAPI onConsoleEvent(DWORD event)
{
    // The console closed, the user logging off, the system shutting down:
    // the process ends as soon as this returns.
    const bool closing
        = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    if (!closing && event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    ConsoleStop &to = consoleStop();
    HANDLE stopped = nullptr;
    {
        const std::lock_guard held(to.lock);
        if (!to.context)
            return FALSE; // gone: the console's own handler ends the process
        stopped = to.stopped;
        QMetaObject::invokeMethod(
            to.context,
            [stop = to.stop, stopped] {
                stop();
                ::SetEvent(stopped);
            },
            Qt::QueuedConnection);
        // Once: a second Ctrl+C finds the console's own handler, which ends
        // the process at once.
        if (!closing)
            ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    }
    // Held until the work is written, within the time Windows gives.
    if (closing)
        ::WaitForSingleObject(stopped, closingWaitMs);
    return TRUE;
}

} // namespace

bool callOnStopRequest(QObject *context, std::function<void()> stop, QString &error)
{
    ConsoleStop &to = consoleStop();
    {
        const std::lock_guard held(to.lock);
        if (!to.stopped)
            to.stopped = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!to.stopped) {
            error = QStringLiteral("cannot make an event (error %1)").arg(::GetLastError());
            return false;
        }
        to.context = context;
        to.stop = std::move(stop);
    }
    if (!::SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
        error = QStringLiteral("cannot handle console events (error %1)").arg(::GetLastError());
        return false;
    }
    // Removed before the receiver goes. The lock waits for a handler that
    // has already begun: once it is let go, no call can be queued to the
    // receiver, and one already queued goes with it, so a closing console's
    // handler waiting for it is let go too.
    QObject::connect(context, &QObject::destroyed, [] {
        ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
        ConsoleStop &to = consoleStop();
        const std::lock_guard held(to.lock);
        to.context = nullptr;
        to.stop = nullptr;
        ::SetEvent(to.stopped);
    });
    return true;
}
