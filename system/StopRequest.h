#pragma once

#include <QString>

#include <functional>

class QObject;

// Has `stop` called on `context`'s event loop when the process is asked to
// end (SIGINT or SIGTERM; on Windows Ctrl+C or Ctrl+Break in its console),
// so that the program ends with its work written out. A second request ends
// the process at once. Returns false, with the reason, where that cannot be
// arranged.
bool callOnStopRequest(QObject *context, std::function<void()> stop, QString &error);
