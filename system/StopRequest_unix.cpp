#include "StopRequest.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A signal handler may only write: the event loop reads the other end.
int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char c = 1;
    [[maybe_unused]] const auto n = ::write(signalPipe[1], &c, 1);
}

} // namespace

bool callOnStopRequest(QObject *context, std::function<void()> stop, QString &error)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, std::move(stop));
    // Once: a second request, while the first is still being handled, finds
    // the default action and ends the process at once.
    struct sigaction action
    {
    };
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    // SIGHUP too: the terminal or the SSH session closed is a stop request.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal, &action, nullptr);
    // A reader gone is not: a write to a closed pipe fails, and is told.
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}
