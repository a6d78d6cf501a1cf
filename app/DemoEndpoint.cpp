#include "InstrumentEndpoint.h"
#include "Protocol.h"

namespace {
// Where the demo's simulated instrument listens: not the protocol's port,
// which the demo binds itself, as the program does.
constexpr quint16 demoInstrumentPort = 37830;
} // namespace

// The demo talks to its own simulated instrument on this machine's loopback,
// so nothing it sends leaves the machine. It binds the program's port on
// every address, as the program does: the two then keep each other out, as
// two copies of the program do. Windows would refuse a loopback-only bind
// beside the program's with an access error rather than address-in-use, and
// the demo would end without saying why.
InstrumentEndpoint shippedEndpoint()
{
    return {QStringLiteral(VANTREL_DEMO_INSTRUMENT),
            {demoInstrumentPort, QHostAddress(QHostAddress::AnyIPv4), Protocol::localPort}};
}
