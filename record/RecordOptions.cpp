/*
 * Turns the recorder's command line into RecordOptions, or into a status and one line of text to
 * print. parseRecordOptions declares the options, answers --help and --version first, then checks
 * each value in a fixed order. It returns at the first bad one with status 2, so the message names
 * one option. Numbers are range-checked through wholeNumber. Addresses are split at a colon,
 * checked by parseInstrumentAddress, and refused when repeated. Output paths must be files in
 * existing folders, no two of them may lead to the same file, and --metrics must end in .prom.
 * Only when every check passes are the options filled in and the status set to 0.
 */
#include "RecordOptions.h"

#include "InstrumentAddress.h"
#include "Protocol.h"
#include "WaitLimit.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cmath>
#include <limits>
#include <utility>

namespace {

// A whole number within [min, max], or nothing.
std::optional<qint64> wholeNumber(const QString &text, qint64 min, qint64 max)
{
    // Nothing comes back for text that is not a number and for values out of range. For example,
    // "65536" with max 65535 fails, and so does "-1" with min 0.
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value < min || value > max)
        return std::nullopt;
    return value;
}

// Where a path leads, links followed, for a file that may not exist yet in a
// folder that does.
QString whereItLeads(const QString &path)
{
    // A file that exists gets its canonical path, with links and ".." resolved. A file that does
    // not exist yet gets its folder's canonical path with the name appended. This relies on the
    // folder existing, which the path checks in parseRecordOptions have already ensured.
    const QFileInfo file(path);
    if (file.exists())
        return file.canonicalFilePath();
    return QDir(file.absolutePath()).canonicalPath() + u'/' + file.fileName();
}

// Two paths count as the same file when their absolute paths match or when both lead to the same
// place once links are followed. For example, "out.csv" and "./out.csv" match the first way, and a
// link to out.csv matches the second. Names compare without case on Windows, whose file names
// ignore it, and with case elsewhere.
bool sameFile(const QString &a, const QString &b)
{
#ifdef Q_OS_WIN
    constexpr Qt::CaseSensitivity names = Qt::CaseInsensitive;
#else
    constexpr Qt::CaseSensitivity names = Qt::CaseSensitive;
#endif
    return QString::compare(QFileInfo(a).absoluteFilePath(), QFileInfo(b).absoluteFilePath(), names)
        == 0
        || QString::compare(whereItLeads(a), whereItLeads(b), names) == 0;
}

} // namespace

QString instrumentName(const Remote &instrument)
{
    return QStringLiteral("%1:%2").arg(instrument.address.toString()).arg(instrument.port);
}

ParsedCommandLine parseRecordOptions(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Runs the measurement cycle against a counter instrument with no window, and keeps\n"
        "every cycle: \"XR\", the wait, \"C1\" and \"T\", and the next cycle once both\n"
        "replies are in. Prints a summary of the cycle time, the run time and the wait\n"
        "error (percentiles in milliseconds) when it ends, by its limit or by Ctrl+C (a\n"
        "second Ctrl+C ends it at once). Binds UDP port 37829, as the window does, so\n"
        "the two do not run at once on one machine.\n\n"
        "vantrel-record compare A.json B.json sets two runs' --json records side by side\n"
        "and says for each measured time whether they differ (exit 0: none does, 1: one\n"
        "does, 2: a record it cannot read)."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption address(
        "address",
        "An instrument's IPv4 address, with its UDP port after a colon where it is not --port's "
        "(required, with no default). Give it once for each instrument: one socket serves them "
        "all, each with a cycle of its own. \"X\" goes to each as the recorder starts.",
        "ip[:port]");
    const QCommandLineOption port("port",
                                  "The UDP port of the instruments given with none (default "
                                  "37829).",
                                  "port", QString::number(Protocol::instrumentPort));
    const QCommandLineOption wait("wait",
                                  "Milliseconds from \"XR\" to \"C1\", 0 to 65535 (default 100). "
                                  "0 asks at once, at the instrument's own pace.",
                                  "ms", "100");
    const QCommandLineOption cycles("cycles",
                                    "Stop after N cycles of each instrument (default: until "
                                    "Ctrl+C).",
                                    "n");
    const QCommandLineOption duration(
        "duration", "Stop after this many seconds (default: until Ctrl+C).", "seconds");
    const QCommandLineOption csv(
        "csv",
        "Write one row per cycle to FILE as it ends: instrument (ADDRESS:PORT), cycle (its "
        "own count), start_us (since the run's first), cycle_ms, run_ms, wait_error_ms, lost.",
        "file");
    const QCommandLineOption plot(
        "plot", "Draw the cycle time across the run and its histogram into FILE (PNG) at the end.",
        "file");
    const QCommandLineOption replyTimeout(
        "reply-timeout",
        "A cycle whose replies are not all in this many milliseconds after the request is "
        "counted as lost, and the next one starts (default 1000).",
        "ms", "1000");
    const QCommandLineOption metrics(
        "metrics",
        "Write the run's figures in Prometheus's text format to FILE (ending in .prom) every "
        "--interval seconds and at the end, each time whole, for node exporter's or "
        "windows_exporter's textfile collector.",
        "file");
    const QCommandLineOption interval("interval",
                                      "How often interval figures are taken, for the --json "
                                      "record's intervals and the --metrics file, in whole "
                                      "seconds from 1 to 86400 (default 60).",
                                      "seconds", "60");
    const QCommandLineOption quiet("quiet", "No progress line and no summary.");
    const QCommandLineOption json(
        "json",
        "Write the run's record to FILE at the end: its context, counts, figures, histograms, "
        "intervals and outages, as one JSON document (see docs/recorder.md).",
        "file");
    const QCommandLineOption warmup(
        "warmup", "Run N cycles first and count them nowhere (default 0).", "n", "0");
    // The order given here is the order the options appear in the help text.
    parser.addOptions({address, port, wait, cycles, duration, csv, plot, json, metrics, interval,
                       warmup, replyTimeout, quiet});

    ParsedCommandLine result;
    // Every early return below goes through fail with this status still 2, which marks a bad
    // command line.
    result.status = 2;
    if (!parser.parse(arguments)) {
        result.message = parser.errorText();
        return result;
    }
    // Checked before any value, so --help prints its text even when --address is missing or
    // another value is bad.
    if (parser.isSet(help) || parser.isSet(version)) {
        result.status = 0;
        result.message = parser.isSet(help)
            ? parser.helpText()
            : QStringLiteral("%1 %2\n").arg(QCoreApplication::applicationName(),
                                            QCoreApplication::applicationVersion());
        return result;
    }
    // Copies the reason into the result and returns it with no options set.
    const auto fail = [&result](const QString &why) {
        result.message = why;
        return result;
    };
    if (!parser.positionalArguments().isEmpty())
        return fail(
            QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments()[0]));

    RecordOptions o;
    if (!parser.isSet(address))
        return fail(QStringLiteral("--address is required: the instrument's IPv4 address"));
    // --port is read before the addresses, because an address given without a port takes it.
    quint16 defaultPort = 0;
    if (const auto value = wholeNumber(parser.value(port), 1, 65535))
        defaultPort = quint16(*value);
    else
        return fail(
            QStringLiteral("--port '%1' is not a port from 1 to 65535").arg(parser.value(port)));
    // Each instrument's figures are held in memory for the run: a bound.
    if (parser.values(address).size() > maxInstruments)
        return fail(QStringLiteral("--address is given %1 times: at most %2 instruments in one run")
                        .arg(parser.values(address).size())
                        .arg(maxInstruments));
    for (const QString &text : parser.values(address)) {
        // ADDRESS or ADDRESS:PORT; an IPv4 address holds no colon.
        const qsizetype colon = text.indexOf(u':');
        Remote instrument {QHostAddress(), defaultPort};
        if (colon >= 0) {
            if (const auto value = wholeNumber(text.mid(colon + 1), 1, 65535))
                instrument.port = quint16(*value);
            else
                return fail(QStringLiteral("--address '%1' has no port from 1 to 65535 after its "
                                           "colon")
                                .arg(text));
        }
        // Only the text before the colon, or the whole text when there is none, is checked as the
        // address.
        if (const auto host
            = parseInstrumentAddress(QStringView(text).left(colon >= 0 ? colon : text.size())))
            instrument.address = *host;
        else
            return fail(QStringLiteral("--address '%1' is not one host's IPv4 address: four "
                                       "numbers from 0 to 255 with no leading zeros, such as "
                                       "192.168.37.29, not 0.x.x.x, multicast, reserved or "
                                       "broadcast")
                            .arg(text));
        for (const Remote &before : std::as_const(o.instruments))
            if (before.address == instrument.address && before.port == instrument.port)
                return fail(QStringLiteral("--address '%1' names %2 a second time")
                                .arg(text, instrumentName(instrument)));
        o.instruments.append(instrument);
    }
    if (const auto value = wholeNumber(parser.value(wait), 0, maxWaitMs))
        o.waitMs = int(*value);
    else
        return fail(QStringLiteral("--wait '%1' is not a whole number of milliseconds from 0 to %2")
                        .arg(parser.value(wait))
                        .arg(maxWaitMs));
    // A given --cycles must be at least 1, so 0 is left to mean no limit.
    if (parser.isSet(cycles)) {
        if (const auto value
            = wholeNumber(parser.value(cycles), 1, std::numeric_limits<qint64>::max()))
            o.cycles = *value;
        else
            return fail(QStringLiteral("--cycles '%1' is not a whole number above 0")
                            .arg(parser.value(cycles)));
    }
    // A decimal number of seconds. It must be finite, which rules out "nan" and "inf", above 0,
    // and no more than 366 × 86400 = 31,622,400 seconds.
    if (parser.isSet(duration)) {
        bool ok = false;
        o.durationS = parser.value(duration).toDouble(&ok);
        // Up to a year: beyond, the clock's nanoseconds would not be the limit.
        if (!ok || !std::isfinite(o.durationS) || o.durationS <= 0 || o.durationS > 366 * 86400.0)
            return fail(QStringLiteral("--duration '%1' is not a number of seconds above 0")
                            .arg(parser.value(duration)));
    }
    // From 1 ms to 3,600,000 ms, which is one hour.
    if (const auto value = wholeNumber(parser.value(replyTimeout), 1, 3'600'000))
        o.replyTimeoutMs = int(*value);
    else
        return fail(QStringLiteral("--reply-timeout '%1' is not a whole number of milliseconds "
                                   "from 1 to 3600000")
                        .arg(parser.value(replyTimeout)));
    // 0 is allowed here, and means no warm-up.
    if (const auto value = wholeNumber(parser.value(warmup), 0, std::numeric_limits<qint64>::max()))
        o.warmupCycles = *value;
    else
        return fail(QStringLiteral("--warmup '%1' is not a whole number of cycles from 0")
                        .arg(parser.value(warmup)));
    if (const auto value = wholeNumber(parser.value(interval), 1, 86400))
        o.intervalS = int(*value);
    else
        return fail(QStringLiteral("--interval '%1' is not a whole number of seconds from 1 to "
                                   "86400")
                        .arg(parser.value(interval)));
    // Each file option is paired with the field it fills, so one loop checks all four the same
    // way. An option left unset keeps its field empty.
    for (const auto &[option, path] :
         {std::pair {&csv, &o.csvPath}, std::pair {&plot, &o.plotPath},
          std::pair {&json, &o.jsonPath}, std::pair {&metrics, &o.metricsPath}}) {
        if (!parser.isSet(*option))
            continue;
        *path = parser.value(*option);
        const QFileInfo where(*path);
        // An empty path, a folder, or a path whose folder is missing are refused here. Whether the
        // file can be written is found later, by Recorder::start.
        if (path->isEmpty() || where.isDir() || !where.absoluteDir().exists())
            return fail(QStringLiteral("--%1 '%2' is not a file in a folder that exists")
                            .arg(option->names().constFirst(), *path));
    }
    // One file written over another would lose it.
    const std::pair<const char *, const QString *> files[] = {{"csv", &o.csvPath},
                                                              {"plot", &o.plotPath},
                                                              {"json", &o.jsonPath},
                                                              {"metrics", &o.metricsPath}};
    // Every pair is compared once, six pairs in all. Options not given are skipped, and the
    // message names both options in the clash.
    for (std::size_t i = 0; i < std::size(files); ++i)
        for (std::size_t j = i + 1; j < std::size(files); ++j)
            if (!files[i].second->isEmpty() && !files[j].second->isEmpty()
                && sameFile(*files[i].second, *files[j].second))
                return fail(QStringLiteral("--%1 and --%2 name the same file '%3'")
                                .arg(QLatin1String(files[i].first), QLatin1String(files[j].first),
                                     *files[j].second));
    // The collectors read no other files; any other name would be kept
    // up to date and never seen.
    if (!o.metricsPath.isEmpty() && !o.metricsPath.endsWith(QLatin1String(".prom")))
        return fail(QStringLiteral("--metrics '%1' does not end in .prom, the only files a "
                                   "textfile collector reads")
                        .arg(o.metricsPath));
    // Reached only once every check has passed.
    o.quiet = parser.isSet(quiet);
    // The options are set only here, so a failed parse returns none.
    result.options = o;
    result.status = 0;
    return result;
}
