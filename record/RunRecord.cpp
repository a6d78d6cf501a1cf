/*
 * Builds a run's JSON record from its context and each instrument's statistics and timeline, lays
 * it out as text in a fixed key order, and saves it. runRecord assembles the object, runRecordText
 * renders it through objectText, and saveRunRecord writes that text through QSaveFile. Durations
 * are rounded to the microsecond, as milliseconds by jsonMilliseconds or as seconds by
 * secondsValue. Wall-clock times are context.start plus an offset through RunContext::at, printed
 * by wallClockText with an explicit offset.
 */
#include "RunRecord.h"

#include "RunStatistics.h"
#include "RunTimeline.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

#include <cmath>

using namespace std::chrono;

namespace {

QJsonValue optionalMilliseconds(const std::optional<nanoseconds> &value)
{
    // An absent value becomes JSON null, so the key is always present.
    return value ? QJsonValue(jsonMilliseconds(*value)) : QJsonValue();
}

double secondsValue(nanoseconds value)
{
    // 1 234 567 891 ns becomes 1234567.891 µs, rounds to 1234568 and gives 1.234568 s.
    return std::llround(value.count() / 1e3) / 1e6; // to the microsecond
}

QJsonObject figures(const LatencyHistogram &h)
{
    QJsonObject out {{"count", qint64(h.count())}};
    // With no values every figure is null while its key stays, and the ternaries keep min, the
    // percentiles and the mean from being asked of an empty histogram.
    const bool any = h.count() > 0;
    const auto put = [&](const char *name, nanoseconds value) {
        out.insert(QLatin1String(name), any ? QJsonValue(jsonMilliseconds(value)) : QJsonValue());
    };
    put("min_ms", any ? h.min() : nanoseconds());
    put("p50_ms", any ? h.percentile(50) : nanoseconds());
    put("p90_ms", any ? h.percentile(90) : nanoseconds());
    put("p99_ms", any ? h.percentile(99) : nanoseconds());
    put("p99_9_ms", any ? h.percentile(99.9) : nanoseconds());
    put("max_ms", any ? h.max() : nanoseconds());
    put("mean_ms", any ? h.mean() : nanoseconds());
    put("stddev_ms", any ? h.standardDeviation() : nanoseconds());
    QJsonArray buckets;
    h.forEachBucket([&buckets](nanoseconds low, nanoseconds high, quint64 count) {
        // Integer division truncates each bound to whole microseconds.
        buckets.append(QJsonObject {{"low_us", qint64(low.count() / 1000)},
                                    {"high_us", qint64(high.count() / 1000)},
                                    {"count", qint64(count)}});
    });
    out.insert("buckets", buckets);
    return out;
}

QJsonValue orNull(bool set, const QJsonValue &value)
{
    return set ? value : QJsonValue();
}

} // namespace

QDateTime RunContext::at(nanoseconds sinceStart) const
{
    // duration_cast truncates to whole milliseconds: 1 999 999 ns adds 1 ms. The finer part
    // survives only in the *_s fields.
    return start.addMSecs(duration_cast<milliseconds>(sinceStart).count());
}

QString wallClockText(const QDateTime &time)
{
    // An explicit offset, "+00:00" for UTC too, whatever the zone's kind.
    const QDateTime fixed = time.toOffsetFromUtc(time.offsetFromUtc());
    QString text = fixed.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    // The sign is kept apart and the minutes taken from its magnitude: an offset of -12600 s gives
    // 210 minutes, printed as "-03:30".
    const int offset = fixed.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return text
        + QStringLiteral("%1%2:%3")
              .arg(QChar(offset < 0 ? u'-' : u'+'))
              .arg(minutes / 60, 2, 10, QLatin1Char('0'))
              .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

double jsonMilliseconds(nanoseconds value)
{
    // 1 234 567 ns becomes 1234.567 µs, rounds to 1235 and gives 1.235 ms.
    return std::llround(value.count() / 1e3) / 1e3;
}

namespace {

QJsonObject instrumentEntry(const RunContext &context, const InstrumentFigures &instrument)
{
    // Both pointers are dereferenced unchecked, so each entry must carry a statistics object and a
    // timeline.
    const RunStatistics &stats = *instrument.stats;
    const RunTimeline &timeline = *instrument.timeline;
    QJsonObject entry;
    entry.insert("address", instrument.where.address.toString());
    entry.insert("port", int(instrument.where.port));
    entry.insert("warmup_cycles", qint64(instrument.warmupCycles));
    entry.insert("counts",
                 QJsonObject {
                     {"cycles", qint64(stats.cycles)},
                     {"good", qint64(stats.cycles - stats.lost)},
                     {"lost", qint64(stats.lost)},
                     {"late", qint64(stats.late)},
                     {"replies", qint64(stats.replies)},
                 });
    entry.insert("cycle_time", figures(stats.cycleTime));
    entry.insert("run_time", figures(stats.runTime));
    entry.insert("wait_error", figures(stats.waitError));

    QJsonArray intervals;
    for (const RunTimeline::Interval &i : timeline.intervals())
        intervals.append(QJsonObject {
            {"start", wallClockText(context.at(i.start))},
            {"start_s", secondsValue(i.start)},
            {"cycles", qint64(i.cycles)},
            {"lost", qint64(i.lost)},
            {"late", qint64(i.late)},
            {"cycle_p50_ms", optionalMilliseconds(i.p50)},
            {"cycle_p99_ms", optionalMilliseconds(i.p99)},
            {"cycle_max_ms", optionalMilliseconds(i.max)},
        });
    entry.insert("intervals", intervals);
    // Says how many intervals the timeline did not keep, so a reader knows the list is partial;
    // the outages get the same count below.
    entry.insert("intervals_not_listed", qint64(timeline.intervalsNotKept()));

    QJsonArray outages;
    for (const RunTimeline::Outage &outage : timeline.outages())
        outages.append(QJsonObject {
            {"start", wallClockText(context.at(outage.start))},
            {"end", wallClockText(context.at(outage.end))},
            {"start_s", secondsValue(outage.start)},
            {"duration_s", secondsValue(outage.end - outage.start)},
            {"cycles_lost", qint64(outage.lost)},
            {"open", outage.open},
        });
    entry.insert("outages", outages);
    entry.insert("outages_not_listed", qint64(timeline.outagesNotKept()));
    return entry;
}

QByteArray compact(const QJsonValue &value)
{
    // QJsonDocument holds only an array or an object, so a lone value is wrapped in a one-element
    // array and the brackets are cut off: 1.5 gives "[1.5]" and then "1.5". A key passed in
    // becomes a quoted, escaped JSON string.
    const QByteArray wrapped = QJsonDocument(QJsonArray {value}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}

// The context first, the long tables last; one line a field, and one a row
// of the tables, so that a person reads its head and a script greps it.
QByteArray objectText(const QJsonObject &object, const QByteArray &indent)
{
    static const char *const order[] = {"format",
                                        "program",
                                        "version",
                                        "start",
                                        "end",
                                        "duration_s",
                                        "host",
                                        "options",
                                        "scheduling",
                                        "address",
                                        "port",
                                        "warmup_cycles",
                                        "counts",
                                        "cycle_time",
                                        "run_time",
                                        "wait_error",
                                        "intervals_not_listed",
                                        "outages_not_listed",
                                        "outages",
                                        "intervals",
                                        "instruments"};
    // Known keys come first in the fixed order; any others follow in QJsonObject's own key order,
    // which is sorted.
    QStringList keys;
    for (const char *key : order)
        if (object.contains(QLatin1String(key)))
            keys.append(QLatin1String(key));
    for (const QString &key : object.keys())
        if (!keys.contains(key))
            keys.append(key);
    const QByteArray inner = indent + "  ";
    QByteArray out = "{\n";
    for (qsizetype k = 0; k < keys.size(); ++k) {
        const QJsonValue value = object.value(keys[k]);
        out += inner + compact(keys[k]) + ": ";
        // An empty array falls through to compact and is written as [] on the field's own line.
        if (value.isArray() && !value.toArray().isEmpty()) {
            const QJsonArray rows = value.toArray();
            out += "[\n";
            for (qsizetype i = 0; i < rows.size(); ++i) {
                // The instruments' entries are written as the record is.
                out += inner + "  "
                    + (keys[k] == QLatin1String("instruments")
                           ? objectText(rows[i].toObject(), inner + "  ")
                           : compact(rows[i]));
                out += i + 1 < rows.size() ? ",\n" : "\n";
            }
            out += inner + "]";
        } else {
            out += compact(value);
        }
        out += k + 1 < keys.size() ? ",\n" : "\n";
    }
    // The closing brace sits at the caller's indent with no newline after it; runRecordText adds
    // the final one.
    return out + indent + "}";
}

} // namespace

QJsonObject runRecord(const RunContext &context, const std::vector<InstrumentFigures> &instruments)
{
    const RecordOptions &o = context.options;
    QJsonObject record;
    record.insert("format", runRecordFormat);
    record.insert("program", "vantrel-record");
    record.insert("version", context.version);
    record.insert("start", wallClockText(context.start));
    // The end is the start plus the duration, so it too is truncated to the millisecond.
    record.insert("end", wallClockText(context.at(context.duration)));
    record.insert("duration_s", secondsValue(context.duration));
    record.insert("host", context.host);
    record.insert("options",
                  QJsonObject {
                      {"wait_ms", o.waitMs},
                      {"reply_timeout_ms", o.replyTimeoutMs},
                      {"warmup_cycles", qint64(o.warmupCycles)},
                      {"interval_s", o.intervalS},
                      {"cycles", orNull(o.cycles > 0, qint64(o.cycles))},
                      {"duration_s", orNull(o.durationS > 0, o.durationS)},
                      {"csv", orNull(!o.csvPath.isEmpty(), o.csvPath)},
                      {"plot", orNull(!o.plotPath.isEmpty(), o.plotPath)},
                      {"json", orNull(!o.jsonPath.isEmpty(), o.jsonPath)},
                      {"metrics", orNull(!o.metricsPath.isEmpty(), o.metricsPath)},
                      {"quiet", o.quiet},
                  });
    // The default outcome only feeds the policy, priority and nice fields, which come out null;
    // the way says "unknown".
    const RealtimeOutcome got = context.scheduling.value_or(RealtimeOutcome {});
    record.insert("scheduling",
                  QJsonObject {
                      {"way", context.scheduling ? got.wayName() : QStringLiteral("unknown")},
                      {"policy", orNull(!got.policy.isEmpty(), got.policy)},
                      {"priority", orNull(bool(got.priority), got.priority.value_or(0))},
                      {"nice", orNull(bool(got.niceLevel), got.niceLevel.value_or(0))},
                  });
    QJsonArray entries;
    for (const InstrumentFigures &instrument : instruments)
        entries.append(instrumentEntry(context, instrument));
    record.insert("instruments", entries);
    return record;
}

QByteArray runRecordText(const QJsonObject &record)
{
    return objectText(record, "") + '\n';
}

bool saveRunRecord(const QJsonObject &record, const QString &path, QString &error)
{
    // QSaveFile writes to a temporary file and replaces the target only on commit; returning
    // before commit leaves the old file in place.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        error = file.errorString();
        return false;
    }
    const QByteArray bytes = runRecordText(record);
    // A short write counts as a failure, just as a failed commit does.
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        error = file.errorString();
        return false;
    }
    return true;
}
