/*
 * Reads two run records written as JSON, checks that each holds every field a comparison reads,
 * pairs their instruments and prints each measured time of each pair side by side with a verdict.
 * compareRuns calls readRunRecord for each file, which calls checkInstrument for each instrument.
 * It then builds one ComparedFigure per pair and figure, in pair order and then figureNames order,
 * and passes them all to compareFigures. The output loop walks the same order with one running
 * index, so the verdicts line up with the tables only while both loops keep that order. The status
 * returned follows the 0, 1, 2 rule of the header.
 */
#include "CompareCommand.h"

#include "RunComparison.h"
#include "RunRecord.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cmath>

namespace {

// The measured times compared, as the record names them and as a person does.
const std::pair<const char *, const char *> figureNames[] = {
    {"cycle_time", "cycle time"},
    {"run_time", "run time"},
    {"wait_error", "wait error"},
};
// The percentile fields read from each figure object; in the table each shows without its "_ms"
// and with dots for underscores, so "p99_9_ms" becomes "p99.9".
const char *const shownFigures[] = {"p50_ms", "p90_ms", "p99_ms", "p99_9_ms", "max_ms", "mean_ms"};

// Turns a figure's "buckets" array into histogram buckets; a figure with no array yields an empty
// list. The counts can be cast to unsigned because checkInstrument has already refused a negative
// one.
std::vector<HistogramBucket> bucketsOf(const QJsonObject &figure)
{
    std::vector<HistogramBucket> out;
    for (const QJsonValue &value : figure.value("buckets").toArray()) {
        const QJsonObject b = value.toObject();
        out.push_back({b.value("low_us").toInteger(), b.value("high_us").toInteger(),
                       quint64(b.value("count").toInteger())});
    }
    return out;
}

// Right-justifies to 12 characters; rightJustified does not truncate by default, so a longer text
// widens its own column rather than losing digits.
QByteArray column(const QByteArray &text, int width = 12)
{
    return text.rightJustified(width);
}

// Fixed-point text with three decimals by default, so 1.23456 becomes "1.235".
QByteArray numberText(double value, int decimals = 3)
{
    return QByteArray::number(value, 'f', decimals);
}

// "ADDRESS port N", the name an instrument goes by in headings and in the "only in" lines.
QString instrumentText(const QJsonObject &instrument)
{
    return QStringLiteral("%1 port %2")
        .arg(instrument.value("address").toString())
        .arg(instrument.value("port").toInt());
}

// The heading line for one record: its path, start, end, host and every instrument; a field that
// is absent or not a string shows as empty text.
QByteArray describe(const QString &path, const QJsonObject &record)
{
    QStringList instruments;
    for (const QJsonValue &instrument : record.value("instruments").toArray())
        instruments.append(instrumentText(instrument.toObject()));
    return QStringLiteral("%1: %2 to %3, %4, %5")
        .arg(path, record.value("start").toString(), record.value("end").toString(),
             record.value("host").toString(), instruments.join(QStringLiteral(", ")))
        .toUtf8();
}

// Instruments match only on the same address text and the same port, so two spellings of one
// address do not match.
bool sameInstrument(const QJsonObject &a, const QJsonObject &b)
{
    return a.value("address").toString() == b.value("address").toString()
        && a.value("port").toInt() == b.value("port").toInt();
}

// A figure's table and its verdict.
QByteArray figureText(const char *shown, const QJsonObject &a, const QJsonObject &b,
                      const FigureVerdict &v)
{
    // Header row: the figure's name padded to 16 characters, then four right-justified columns.
    QByteArray out = QByteArray(shown).append(" (ms)").leftJustified(16) + column("A") + column("B")
        + column("B - A") + column("%") + '\n';
    out += QByteArray("count").leftJustified(16)
        + column(QByteArray::number(a.value("count").toInteger()))
        + column(QByteArray::number(b.value("count").toInteger())) + '\n';
    for (const char *field : shownFigures) {
        // Drops "_ms" and swaps underscores for dots, e.g. "p99_9_ms" becomes "p99.9".
        const QByteArray name = QByteArray(field).chopped(3).replace("_", ".");
        out += name.leftJustified(16);
        // checkInstrument lets a figure with a count of zero leave out its percentiles, so a row
        // whose value is not a number in either record gets a single "-".
        if (!a.value(QLatin1String(field)).isDouble()
            || !b.value(QLatin1String(field)).isDouble()) {
            out += column("-") + '\n';
            continue;
        }
        const double x = a.value(QLatin1String(field)).toDouble();
        const double y = b.value(QLatin1String(field)).toDouble();
        // The change is given relative to A: x = 2.000 and y = 2.500 give "0.500" and "25.00";
        // where A is zero no percentage can be taken and "-" is shown.
        out += column(numberText(x)) + column(numberText(y)) + column(numberText(y - x))
            + column(x != 0 ? numberText(100 * (y - x) / x, 2) : QByteArray("-")) + '\n';
    }
    // A verdict that was not compared carries no test result worth printing.
    if (!v.compared)
        return out + "verdict: not compared, a run has no values\n\n";
    // E.g. "verdict: differs (rank test p = 0.001 <= 0.0167, shift at the median at least 1 % and
    // 0.002 ms)", the numbers coming from the verdict itself.
    return out + "verdict: " + QByteArray(v.differs ? "differs" : "same") + " (rank test p = "
        + QByteArray::number(v.test.p, 'g', 3) + (v.significant ? " <= " : " > ")
        + QByteArray::number(v.pLimit, 'g', 3) + ", shift at the median "
        + (v.shiftMatters ? "at least" : "under") + " 1 % and 0.002 ms)\n\n";
}

} // namespace

// Declared ahead so that readRunRecord can call it while it is defined further down.
bool checkInstrument(const QString &path, const QJsonValue &entry, QString &error);

// Checks run in order, and the first failure sets `error` and returns nothing: the file opens, it
// parses as a JSON object, its format equals runRecordFormat, it has a non-empty instruments array
// and every instrument passes checkInstrument. On success `error` is left untouched.
std::optional<QJsonObject> readRunRecord(const QString &path, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read '%1': %2").arg(path, file.errorString());
        return std::nullopt;
    }
    QJsonParseError parsed;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parsed);
    if (parsed.error != QJsonParseError::NoError || !document.isObject()) {
        error = QStringLiteral("'%1' is not a run's record: %2")
                    .arg(path,
                         parsed.error != QJsonParseError::NoError
                             ? parsed.errorString()
                             : QStringLiteral("not a JSON object"));
        return std::nullopt;
    }
    const QJsonObject record = document.object();
    const QJsonValue format = record.value("format");
    // The format must be a JSON number equal to runRecordFormat; a string holding the same digits
    // is refused.
    if (!format.isDouble() || format.toDouble() != runRecordFormat) {
        // Any JSON value is shown as written by wrapping it in a one-element array, writing that
        // compactly and cutting off the brackets, so a string keeps its quotes and a number shows
        // bare.
        error
            = QStringLiteral("'%1' is a record of format %2; this version reads format %3")
                  .arg(path,
                       format.isUndefined() ? QStringLiteral("none")
                                            : QString::fromUtf8(QJsonDocument(QJsonArray {format})
                                                                    .toJson(QJsonDocument::Compact)
                                                                    .mid(1)
                                                                    .chopped(1)))
                  .arg(runRecordFormat);
        return std::nullopt;
    }
    const QJsonValue instruments = record.value("instruments");
    // A record with an empty instruments array has nothing to compare and is refused like a
    // missing one.
    if (!instruments.isArray() || instruments.toArray().isEmpty()) {
        error = QStringLiteral("'%1' has no valid instruments").arg(path);
        return std::nullopt;
    }
    for (const QJsonValue &entry : instruments.toArray())
        if (!checkInstrument(path, entry, error))
            return std::nullopt;
    return record;
}

// Returns false with a message naming the first field found missing or of the wrong kind, such as
// "'a.json' has no valid run_time.p99_9_ms".
bool checkInstrument(const QString &path, const QJsonValue &entry, QString &error)
{
    const QJsonObject instrument = entry.toObject();
    if (!entry.isObject() || !instrument.value("address").isString()
        || !instrument.value("port").isDouble()) {
        error = QStringLiteral("'%1' has no valid instruments[].address and port").arg(path);
        return false;
    }
    // Every field a comparison reads, of the kind it reads.
    for (const auto &[name, shown] : figureNames) {
        // Each figure is checked in a fixed order, stopping at the first problem: an object, a
        // numeric count, a buckets array, the percentiles, then every bucket.
        const QJsonValue figure = instrument.value(QLatin1String(name));
        QString missing;
        if (!figure.isObject())
            missing = QLatin1String(name);
        else if (!figure.toObject().value("count").isDouble())
            missing = QLatin1String(name) + QStringLiteral(".count");
        else if (!figure.toObject().value("buckets").isArray())
            missing = QLatin1String(name) + QStringLiteral(".buckets");
        // Percentiles are demanded only when the count is above zero; a figure with no values may
        // leave them out.
        for (const char *field : shownFigures)
            if (missing.isEmpty() && figure.toObject().value("count").toInteger() > 0
                && !figure.toObject().value(QLatin1String(field)).isDouble())
                missing = QLatin1String(name) + u'.' + QLatin1String(field);
        if (missing.isEmpty()) {
            // Each bucket needs numeric bounds and a count that is not negative, which bucketsOf
            // relies on when it casts the count to unsigned.
            for (const QJsonValue &b : figure.toObject().value("buckets").toArray()) {
                const QJsonObject bucket = b.toObject();
                if (!bucket.value("low_us").isDouble() || !bucket.value("high_us").isDouble()
                    || !bucket.value("count").isDouble() || bucket.value("count").toDouble() < 0) {
                    missing = QLatin1String(name) + QStringLiteral(".buckets[]");
                    break;
                }
            }
        }
        if (!missing.isEmpty()) {
            error = QStringLiteral("'%1' has no valid %2").arg(path, missing);
            return false;
        }
    }
    return true;
}

// Status starts at 2, so every early return reports that the command line or a file could not be
// used.
Comparison compareRuns(const QStringList &arguments)
{
    Comparison result;
    result.status = 2;
    if (arguments.size() != 2) {
        result.error = QStringLiteral("compare takes two run records: vantrel-record compare "
                                      "A.json B.json");
        return result;
    }
    QJsonObject records[2];
    for (int i = 0; i < 2; ++i) {
        // Stops at the first unreadable record; B is not read if A fails, so only one error is
        // reported.
        const auto record = readRunRecord(arguments[i], result.error);
        if (!record)
            return result;
        records[i] = *record;
    }

    // The instruments paired: with one in each record, those two, whatever
    // their addresses (a run before and after a change); else by address
    // and port, one found in one record only said and counted a difference.
    const QJsonArray inA = records[0].value("instruments").toArray();
    const QJsonArray inB = records[1].value("instruments").toArray();
    std::vector<std::pair<QJsonObject, QJsonObject>> pairs;
    QByteArray unmatched;
    // With one instrument each, the two are paired whatever their addresses.
    if (inA.size() == 1 && inB.size() == 1) {
        pairs.emplace_back(inA[0].toObject(), inB[0].toObject());
    } else {
        // Each A instrument takes the first B instrument with the same address and port; a
        // duplicate later in B is never paired.
        for (const QJsonValue &a : inA) {
            const auto b = std::find_if(inB.begin(), inB.end(), [&a](const QJsonValue &b) {
                return sameInstrument(a.toObject(), b.toObject());
            });
            if (b != inB.end())
                pairs.emplace_back(a.toObject(), b->toObject());
            else
                unmatched += "only in A: " + instrumentText(a.toObject()).toUtf8() + '\n';
        }
        // B instruments that no A instrument matches are listed after all the A-only ones.
        for (const QJsonValue &b : inB)
            if (std::none_of(inA.begin(), inA.end(), [&b](const QJsonValue &a) {
                    return sameInstrument(a.toObject(), b.toObject());
                }))
                unmatched += "only in B: " + instrumentText(b.toObject()).toUtf8() + '\n';
    }

    // Holm's correction over every figure of every pair, compared at once.
    std::vector<ComparedFigure> figures;
    // Figures are gathered pair by pair and figure by figure, the order the output loop below
    // counts through with `f`.
    for (const auto &[a, b] : pairs)
        for (const auto &[name, shown] : figureNames) {
            const QJsonObject x = a.value(QLatin1String(name)).toObject();
            const QJsonObject y = b.value(QLatin1String(name)).toObject();
            // The medians are passed as well as the buckets; compareFigures reads them beside the
            // histograms.
            figures.push_back({bucketsOf(x), bucketsOf(y), x.value("p50_ms").toDouble(),
                               y.value("p50_ms").toDouble()});
        }
    // All figures go in one call so that the correction covers every comparison of the run at
    // once.
    const std::vector<FigureVerdict> verdicts = compareFigures(figures);

    QByteArray &out = result.text;
    out += "A " + describe(arguments[0], records[0]) + '\n';
    out += "B " + describe(arguments[1], records[1]) + "\n\n";
    // An instrument found in only one record already makes the runs differ, whatever the figures
    // say.
    bool anyDiffers = !unmatched.isEmpty();
    std::size_t f = 0;
    for (const auto &[a, b] : pairs) {
        // A per-instrument heading is printed only where there is more than one pair or an
        // unmatched instrument; a single pair needs none.
        if (pairs.size() > 1 || !unmatched.isEmpty())
            out += "== " + instrumentText(a).toUtf8() + " ==\n";
        for (const auto &[name, shown] : figureNames) {
            out += figureText(shown, a.value(QLatin1String(name)).toObject(),
                              b.value(QLatin1String(name)).toObject(), verdicts[f]);
            anyDiffers = anyDiffers || verdicts[f].differs;
            ++f;
        }
    }
    if (!unmatched.isEmpty())
        out += unmatched + "verdict: differs, the runs did not measure the same instruments\n";
    // 1 where any figure differs or any instrument went unmatched, 0 otherwise.
    result.status = anyDiffers ? 1 : 0;
    return result;
}
