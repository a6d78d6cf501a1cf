/*
 * Builds the program's endpoint from the configured instrument address and the protocol's ports;
 * nothing else is started, and a failure shows no box.
 */
#include "InstrumentEndpoint.h"
#include "Protocol.h"
#include "instrument_address.h"

InstrumentEndpoint shippedEndpoint()
{
    return {QStringLiteral(VANTREL_INSTRUMENT_ADDRESS),
            {Protocol::instrumentPort, QHostAddress(QHostAddress::AnyIPv4), Protocol::localPort}};
}

bool startOwnInstrument(const InstrumentEndpoint &, QObject *, QString &)
{
    return true; // the instrument is the hardware, on its own
}

void showStartupFailure(const QString &)
{ }
