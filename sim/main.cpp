// vantrel-sim: a simulated counter instrument for tests, benchmarks and demos.
#include "Simulator.h"
#include "SimulatorReady.h"
#include "StopRequest.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QString message;
    bool isError = false;
    // No options means the run ends here; isError picks stderr with a prefix and exit code 2, or
    // stdout and 0.
    const auto options = parseSimOptions(QCoreApplication::arguments(), message, isError);
    if (!options) {
        std::fprintf(isError ? stderr : stdout, "%s%s\n", isError ? "vantrel-sim: " : "",
                     qUtf8Printable(message));
        return isError ? 2 : 0;
    }

    Simulator simulator(*options);
    QString error;
    const auto stop = [&simulator] { simulator.stop(); };
    // Set up before start, so a request during start-up still reaches simulator.stop through this
    // thread's event loop.
    if (!callOnStopRequest(&simulator, stop, error)) {
        std::fprintf(stderr, "vantrel-sim: %s\n", qUtf8Printable(error));
        return 1;
    }
    // Queued, so quit is delivered from the event loop after the emission of finished has
    // returned.
    QObject::connect(&simulator, &Simulator::finished, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    if (!simulator.start(error)) {
        std::fprintf(stderr, "vantrel-sim: %s\n", qUtf8Printable(error));
        return 1;
    }
    // Written only after start has succeeded; the flush sends it at once.
    std::fprintf(stderr, "vantrel-sim: %s on %s port %u\n", SimulatorReady::word,
                 qUtf8Printable(options->address.toString()), unsigned(options->port));
    std::fflush(stderr); // whoever started it waits for this line
    return app.exec();
}
