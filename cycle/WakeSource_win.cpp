#include "WakeSource.h"

#include "MonotonicClock.h"

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QTimer>

#include <algorithm>

#include <windows.h>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace {

// A high-resolution waitable timer: it expires to a fraction of a
// millisecond, where a plain waitable timer or a Qt timer keeps to the
// system's timer tick.
//
// Its expiry runs as a completion routine (an APC) on the thread that set
// it, which Qt's event loop waits for alertably: the raised thread itself
// wakes, once, and a cycle costs one timer call. A handle watched by the
// event loop would wake a thread-pool thread at normal priority first,
// which then wakes ours.
//
// Other waits of the thread may be alertable too (Qt's own, on a process's
// pipes, for one): a routine that runs there hands the wake-up to the event
// loop instead, so that no step of the cycle runs inside another call.
//
// Loops that Windows runs by itself (while a window is moved or sized, or
// its menu is open) do not wait alertably, and the routine waits for them
// to end. Only while one runs, a Qt timer, whose message those loops do
// dispatch, wakes us instead: precise, since a coarse one may come early by
// 5 % of its interval.
class WaitableTimerWakeSource : public WakeSource, public QAbstractNativeEventFilter
{
public:
    WaitableTimerWakeSource(HANDLE timer, QObject *parent)
        : WakeSource(parent)
        , m_timer(timer)
    {
        m_backstop.setSingleShot(true);
        m_backstop.setTimerType(Qt::PreciseTimer);
        connect(&m_backstop, &QTimer::timeout, this, [this] {
            // Its routine, queued meanwhile, would come once the loop ends.
            ::CancelWaitableTimer(m_timer);
            wake();
        });
        // Whether the routine runs in the event loop's own wait.
        QAbstractEventDispatcher *const loop = QAbstractEventDispatcher::instance();
        connect(loop, &QAbstractEventDispatcher::aboutToBlock, this, [this] { m_inLoop = true; });
        connect(loop, &QAbstractEventDispatcher::awake, this, [this] { m_inLoop = false; });
        // Every message to the thread's windows passes the dispatcher's
        // filters, those that Windows' own loops send too.
        loop->installNativeEventFilter(this);
    }

    ~WaitableTimerWakeSource() override
    {
        // Cancelling also removes a routine already queued, which must not
        // run once this object is gone.
        ::CancelWaitableTimer(m_timer);
        ::CloseHandle(m_timer);
    }

    void wakeAt(qint64 atNs, qint64 nowNs) override
    {
        // A relative due time, in 100-nanosecond steps: the timer keeps to
        // the monotonic clock, not to the time of day.
        LARGE_INTEGER due;
        due.QuadPart = -((atNs - nowNs) / 100);
        ::SetWaitableTimer(m_timer, &due, 0, &WaitableTimerWakeSource::expired, this, FALSE);
        m_pending = true;
        m_atNs = atNs;
        if (m_windowsLoops > 0)
            startBackstop(nowNs);
    }

    void cancel() override
    {
        ::CancelWaitableTimer(m_timer);
        m_pending = false;
        if (m_backstop.isActive())
            m_backstop.stop();
    }

    // Wine's server keeps the timeout in whole milliseconds and wakes after
    // it; that shows as lateness, which the lead learns.
    qint64 stepNs() const override { return 100; }

    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override
    {
        // As a window procedure gets it; a message that Qt's own loop takes
        // from the queue passes once more, as "windows_dispatcher_MSG".
        if (type != "windows_generic_MSG")
            return false;
        switch (static_cast<const MSG *>(message)->message) {
        case WM_ENTERSIZEMOVE:
        case WM_ENTERMENULOOP:
            if (++m_windowsLoops == 1 && m_pending)
                startBackstop(steadyNow().count());
            break;
        case WM_EXITSIZEMOVE:
        case WM_EXITMENULOOP:
            // The routine, queued or not, comes in the event loop again.
            if (m_windowsLoops > 0 && --m_windowsLoops == 0 && m_backstop.isActive())
                m_backstop.stop();
            break;
        }
        return false;
    }

private:
    // Runs on the thread that set the timer, inside an alertable wait.
    static void CALLBACK expired(void *self, DWORD, DWORD)
    {
        auto *const source = static_cast<WaitableTimerWakeSource *>(self);
        if (source->m_inLoop)
            source->wake();
        else
            QMetaObject::invokeMethod(source, &WaitableTimerWakeSource::wake, Qt::QueuedConnection);
    }

    void wake()
    {
        m_pending = false;
        emit woke();
    }

    // Never before the time asked: whole milliseconds, rounded up.
    void startBackstop(qint64 nowNs)
    {
        const qint64 leftNs = std::max<qint64>(m_atNs - nowNs, 0);
        m_backstop.start(int((leftNs + 999'999) / 1'000'000));
    }

    const HANDLE m_timer;
    QTimer m_backstop;
    qint64 m_atNs = 0; // when the wake-up is asked for, on steadyNow()
    int m_windowsLoops = 0; // loops of Windows' own that run now
    bool m_pending = false; // a wake-up is asked for and has not come
    bool m_inLoop = false; // the thread waits in its event loop
};

} // namespace

WakeSource *createKernelWakeSource(QObject *parent)
{
    const HANDLE timer = ::CreateWaitableTimerExW(
        nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    return timer ? new WaitableTimerWakeSource(timer, parent) : nullptr;
}
