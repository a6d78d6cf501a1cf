#include "Scheduling.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <cerrno>

QString threadScheduling()
{
    int policy = SCHED_OTHER;
    sched_param param {};
    if (pthread_getschedparam(pthread_self(), &policy, &param) == 0) {
        if (policy == SCHED_RR)
            return QStringLiteral("round-robin %1").arg(param.sched_priority);
        if (policy == SCHED_FIFO)
            return QStringLiteral("fifo %1").arg(param.sched_priority);
    }
    // A nice level set on the thread: on Linux, PRIO_PROCESS with 0 reads
    // the calling thread's own.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    if (errno == 0 && nice != 0)
        return QStringLiteral("nice %1").arg(nice);
    return QStringLiteral("normal");
}
