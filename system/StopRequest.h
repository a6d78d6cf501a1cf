#pragma once

#include <QString>

#include <functional>

class QObject;

// Has `stop` called on `context`'s event loop when the process is asked to
// end (SIGINT, SIGTERM or SIGHUP; on Windows Ctrl+C or Ctrl+Break in its
// console, or the console closed, the user logging off or the system shutting
// down), so that the program ends with its work written out. A second request
// ends the process at once. Where Windows ends the process once asked, the
// request waits, a few seconds at most, for `stop` to have returned. A closed
// pipe is no request: on Unix SIGPIPE is ignored, and the write fails.
// Returns false, with the reason, where that cannot be arranged.
bool callOnStopRequest(QObject *context, std::function<void()> stop, QString &error);
