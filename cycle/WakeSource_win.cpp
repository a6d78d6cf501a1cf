#include "WakeSource.h"

#include <QAbstractEventDispatcher>
#include <QTimer>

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
// wakes, once. A handle watched by the event loop would wake a thread-pool
// thread at normal priority first, which then wakes ours.
//
// Other waits of the thread may be alertable too (Qt's own, on a process's
// pipes, for one): a routine that runs there hands the wake-up to the event
// loop instead, so that no step of the cycle runs inside another call.
//
// Loops that Windows runs by itself (while the window is moved or sized, or
// a menu is open) do not wait alertably, and the routine waits for them to
// end; a Qt timer a little after the deadline, whose message those loops do
// dispatch, keeps the cycle going meanwhile.
class WaitableTimerWakeSource : public WakeSource
{
public:
    WaitableTimerWakeSource(HANDLE timer, QObject *parent)
        : WakeSource(parent)
        , m_timer(timer)
    {
        m_backstop.setSingleShot(true);
        connect(&m_backstop, &QTimer::timeout, this, [this] {
            m_pending = false;
            emit woke();
        });
        // Whether the routine runs in the event loop's own wait.
        const QAbstractEventDispatcher *const loop = QAbstractEventDispatcher::instance();
        connect(loop, &QAbstractEventDispatcher::aboutToBlock, this, [this] { m_inLoop = true; });
        connect(loop, &QAbstractEventDispatcher::awake, this, [this] { m_inLoop = false; });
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
        m_backstop.start(int((atNs - nowNs) / 1'000'000) + backstopMs);
    }

    void cancel() override
    {
        ::CancelWaitableTimer(m_timer);
        m_pending = false;
        m_backstop.stop();
    }

    // Wine's server keeps the timeout in whole milliseconds and wakes after
    // it; that shows as lateness, which the lead learns.
    qint64 stepNs() const override { return 100; }

private:
    // Runs on the thread that set the timer, inside the event loop's wait.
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
        // Stopped after the wake-up has been handled, which it would
        // otherwise wait for (under Wine the call goes to its server); the
        // handler may have asked for the next one already.
        if (!m_pending)
            m_backstop.stop();
    }

    // Past the deadline by more than the system's timer tick (15.6 ms), so
    // that in the event loop's own wait the routine always comes first.
    static constexpr int backstopMs = 50;

    const HANDLE m_timer;
    QTimer m_backstop;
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
