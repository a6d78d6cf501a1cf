/*
 * Turns the simulator's command line into a SimOptions and checks each value's range. All options
 * are declared first and parsed in one pass. --help, a parse error and a bad value each return
 * nothing with a message, and isError separates help from the rest. The four fault probabilities
 * share a table of option and member pointer, so one loop declares them and one loop reads them.
 * Values are checked in a fixed order, and the first that fails names its option in the message.
 */
#include "SimOptions.h"
#include "SimulatorReady.h"

#include <QCommandLineParser>

namespace {

// Accepts only numbers from 0 to 1 inclusive; a NaN fails both comparisons and is rejected too.
bool readProbability(const QString &text, double &out)
{
    bool ok = false;
    out = text.toDouble(&ok);
    return ok && out >= 0 && out <= 1;
}

// Takes "cycle", one value N (min and max both N), or MIN-MAX: "5-20" gives 5 and 20, "20-5" fails
// on min > max, "1-2-3" fails on the part count, and "-5" fails because its empty first part does
// not read.
bool readRunTime(const QString &text, quint32 &min, quint32 &max, bool &isCycle)
{
    isCycle = text == QLatin1String("cycle");
    if (isCycle)
        return true;
    const QStringList parts = text.split(u'-');
    // okMax starts true because a single value has no second part to read.
    bool okMin = false, okMax = true;
    min = parts.value(0).toUInt(&okMin);
    max = parts.size() == 2 ? parts[1].toUInt(&okMax) : min;
    return parts.size() <= 2 && okMin && okMax && min <= max;
}

} // namespace

// Declares every option, parses, and then fills a default SimOptions field by field, returning at
// the first value that does not read.
std::optional<SimOptions> parseSimOptions(const QStringList &arguments, QString &message,
                                          bool &isError)
{
    QCommandLineParser parser;
    // One string serves both the description's default and the option's default value.
    const QString defaultPort = QString::number(Protocol::instrumentPort);
    parser.setApplicationDescription(
        QStringLiteral(
            "A stand-in for the counter instrument: answers \"T\" with a timer reply and "
            "\"C1\" with a counters reply, takes \"X\" and \"XR\" in silence, and can inject "
            "faults. Answers go only to the sender of each request. A cycle is a \"C1\" and the "
            "\"T\" after it.\n\n"
            "Once it listens it prints \"vantrel-sim: %1 on ADDRESS port PORT\" on standard "
            "error; whatever starts it waits for that line before sending anything.\n\n"
            "Its default port, %2, is also the program's own local port, so the program and "
            "the simulator cannot be paired by hand on one machine: tools/demo.py puts each in "
            "a private network namespace of its own. Other clients can give another --port.\n\n"
            "The log (--log) has one row a datagram, with the columns t_us (monotonic "
            "microseconds; for a datagram received, when it arrived), dir (rx or tx), peer "
            "(address:port), size (bytes), what (the command received, or what was sent: "
            "timer, counters, glued, junk, with -partN for each piece of a split reply; "
            "\"hex:\" and the bytes for a datagram that is not printable), timer_ms (the run "
            "time of the timer reply the datagram completes) and completes (how many replies "
            "it completes).")
            .arg(QLatin1String(SimulatorReady::word), defaultPort));
    // A plain option rather than the parser's built-in help, so the help text goes back to the
    // caller to print.
    const QCommandLineOption help({"h", "help"}, "Show this help.");
    const QCommandLineOption address("address", "Address to bind (default 127.0.0.1).", "ip",
                                     "127.0.0.1");
    const QCommandLineOption port("port",
                                  QStringLiteral("UDP port to bind (default %1).").arg(defaultPort),
                                  "port", defaultPort);
    const QCommandLineOption runTime("run-time",
                                     "Run time to report in ms: a value, MIN-MAX drawn "
                                     "per run, or \"cycle\" for each cycle's number "
                                     "(default 10).",
                                     "ms", "10");
    const QCommandLineOption runsTakeTime(
        "runs-take-time",
        "Answer a cycle's requests no sooner than the run time it reports has passed since "
        "its \"XR\", as the instrument does (by default they are answered at once).");
    const QCommandLineOption delay("delay", "Delay before each answer, in ms (default 0).", "ms",
                                   "0");
    const QCommandLineOption slow("slow", "Answer cycle N's requests MS later than the others.",
                                  "N:MS");
    const QCommandLineOption cut("cut",
                                 "Send cycle N's counters reply cut short: its first half "
                                 "only, alone.",
                                 "N");
    // The fault probabilities share one shape: a value from 0 to 1 per cycle.
    struct Fault
    {
        // The option and the SimOptions member its value goes to, so the declaring and reading
        // loops need no per-fault code.
        QCommandLineOption option;
        double SimOptions::*field;
    };
    // Each fault defaults to probability 0, which makes chance() draw nothing for it.
    const Fault faults[] = {
        {{"split", "Probability of splitting a reply over two to four datagrams.", "p", "0"},
         &SimOptions::split},
        {{"glue",
          "Probability of sending both replies in one datagram, counters first (timer first "
          "when the cycle is also reordered).",
          "p", "0"},
         &SimOptions::glue},
        {{"reorder", "Probability of answering timer first, glued or not.", "p", "0"},
         &SimOptions::reorder},
        {{"junk", "Probability of a junk datagram before the replies (holding no 'T' or 'C').", "p",
          "0"},
         &SimOptions::junk},
    };
    const QCommandLineOption dropEvery(
        "drop-every",
        "Drop one reply in every N-th cycle: the timer reply in the first such cycle, the "
        "counters reply in the next, and so on by turns. The other reply goes alone, neither "
        "glued nor reordered. 0: never (the default).",
        "n", "0");
    const QCommandLineOption pause("pause",
                                   "Answer nothing from START seconds after the first datagram "
                                   "comes, for SECONDS seconds: requests that come then, and "
                                   "answers due then, are dropped.",
                                   "start:seconds");
    const QCommandLineOption seed("seed", "Seed for the fault and run-time draws.", "n", "1");
    const QCommandLineOption log("log", "Write every datagram received and sent to this CSV file.",
                                 "file");
    const QCommandLineOption count("count",
                                   "Stop once this many cycles are answered (a dropped reply "
                                   "counts as answered). 0: never (the default).",
                                   "n", "0");
    const QCommandLineOption seconds(
        "seconds", "Stop after this many seconds. 0: never (the default).", "s", "0");
    parser.addOptions({help, address, port, runTime, runsTakeTime, delay, slow, cut, dropEvery,
                       pause, seed, log, count, seconds});
    // The fault options live in the table, so they are added apart from the others.
    for (const Fault &fault : faults)
        parser.addOption(fault.option);

    // Set before the early returns so that every one of them but --help counts as an error;
    // cleared only on success.
    isError = true;
    if (!parser.parse(arguments)) {
        message = parser.errorText();
        return std::nullopt;
    }
    if (parser.isSet(help)) {
        isError = false;
        message = parser.helpText();
        return std::nullopt;
    }
    // The simulator takes no positional arguments; only the first extra one is named.
    if (!parser.positionalArguments().isEmpty()) {
        message = QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments()[0]);
        return std::nullopt;
    }

    SimOptions o;
    bool ok = true;
    // Each check returns fail(name), which sets a message such as "invalid --port", and its
    // nullopt converts to the empty return value.
    const auto fail = [&](const QString &what) {
        message = QStringLiteral("invalid --%1").arg(what);
        return std::nullopt;
    };
    // Only a literal address is accepted here; setAddress returns false for any text it cannot
    // read as one.
    if (!o.address.setAddress(parser.value(address)))
        return fail("address");
    // Read as unsigned and bounded to 1–65535, so "0" and "70000" both fail rather than wrap in
    // the 16-bit field.
    const uint portValue = parser.value(port).toUInt(&ok);
    if (!ok || portValue == 0 || portValue > 65535)
        return fail("port");
    o.port = quint16(portValue);
    if (!readRunTime(parser.value(runTime), o.runTimeMin, o.runTimeMax, o.runTimeIsCycle))
        return fail("run-time");
    o.runsTakeTime = parser.isSet(runsTakeTime);
    // ok is shared by every check; each toInt or toUInt call overwrites it before it is tested.
    o.delayMs = parser.value(delay).toInt(&ok);
    if (!ok || o.delayMs < 0)
        return fail("delay");
    // "N:MS", such as "5:200", makes cycle 5 answer 200 ms later; parts.value gives an empty
    // string for a missing part, so "5" alone fails on okMs.
    if (parser.isSet(slow)) {
        const QStringList parts = parser.value(slow).split(u':');
        bool okMs = false;
        o.slowCycle = parts.value(0).toLongLong(&ok);
        o.slowMs = parts.value(1).toInt(&okMs);
        if (parts.size() != 2 || !ok || !okMs || o.slowCycle < 1 || o.slowMs < 0)
            return fail("slow");
    }
    // Cycles count from 1, and 0 means no cut, so an explicit 0 is refused.
    if (parser.isSet(cut)) {
        o.cutCycle = parser.value(cut).toLongLong(&ok);
        if (!ok || o.cutCycle < 1)
            return fail("cut");
    }
    // The message takes the option's first name, such as "invalid --glue".
    for (const Fault &fault : faults) {
        if (!readProbability(parser.value(fault.option), o.*fault.field))
            return fail(fault.option.names().constFirst());
    }
    // 0 stays allowed as "never"; only negative values fail.
    o.dropEvery = parser.value(dropEvery).toInt(&ok);
    if (!ok || o.dropEvery < 0)
        return fail("drop-every");
    // "START:SECONDS", such as "5:2", is silent from 5 s to 7 s after the first datagram. The
    // negated tests also reject NaN, a zero length is refused, and the sum is kept at or below 1e9
    // seconds.
    if (parser.isSet(pause)) {
        const QStringList parts = parser.value(pause).split(u':');
        bool okLength = false;
        o.pauseStartS = parts.value(0).toDouble(&ok);
        o.pauseS = parts.value(1).toDouble(&okLength);
        if (parts.size() != 2 || !ok || !okLength || !(o.pauseStartS >= 0) || !(o.pauseS > 0)
            || o.pauseStartS + o.pauseS > 1e9)
            return fail("pause");
    }
    // Any unsigned value is a valid seed, so only text that does not read fails.
    o.seed = parser.value(seed).toUInt(&ok);
    if (!ok)
        return fail("seed");
    // Not checked here; the log file is opened, and may fail, in Simulator::start.
    o.logPath = parser.value(log);
    // A count of 0 means no limit; only negative counts fail.
    o.stopAfterCycles = parser.value(count).toLongLong(&ok);
    if (!ok || o.stopAfterCycles < 0)
        return fail("count");
    // 0 seconds means no time limit; negative values fail.
    o.stopAfterSeconds = parser.value(seconds).toDouble(&ok);
    if (!ok || o.stopAfterSeconds < 0)
        return fail("seconds");
    isError = false;
    return o;
}
