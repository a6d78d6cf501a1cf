#pragma once

#include "InstrumentLink.h"

#include <QString>

class QObject;

// Whom the window talks to and from which local port.
struct InstrumentEndpoint
{
    QString instrumentAddress;
    LinkPorts ports;
};

// The endpoint an executable is built for. Only the entry point links one
// in: the program's (ShippedEndpoint.cpp) or the demo's (DemoEndpoint.cpp).
InstrumentEndpoint shippedEndpoint();

// Starts whatever this executable brings to answer at `endpoint`, owned by
// `owner` and ending with the process, and returns once it answers: nothing
// for the real instrument, the simulated one for the demo. Returns false,
// with the reason, where it could not.
bool startOwnInstrument(const InstrumentEndpoint &endpoint, QObject *owner, QString &error);

// Tells the person, where they look, why the start failed, beside the line
// on standard error: nothing more for the program, whose failures are the
// instrument's setup; a box for the demo, started from a menu.
void showStartupFailure(const QString &failure);
