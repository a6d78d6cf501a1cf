#include "CycleCsv.h"

#include "MeasurementCycle.h"

#include <cstdlib>

using namespace std::chrono;

const char CycleCsv::header[] = "cycle,start_us,cycle_ms,run_ms,wait_error_ms,lost\n";

QByteArray millisecondsText(nanoseconds value)
{
    // Rounded to the microsecond, in whole numbers: no locale, no binary
    // fraction.
    const qint64 us = (value.count() + (value.count() < 0 ? -500 : 500)) / 1000;
    const qint64 whole = us / 1000;
    const qint64 frac = std::abs(us % 1000);
    const QByteArray sign = us < 0 && whole == 0 ? "-" : "";
    return sign + QByteArray::number(whole) + '.' + QByteArray::number(frac).rightJustified(3, '0');
}

QByteArray CycleCsv::row(quint64 number, const CycleRecord &record, nanoseconds origin)
{
    QByteArray line = QByteArray::number(number);
    line += ',' + QByteArray::number(duration_cast<microseconds>(record.start - origin).count());
    line += ',' + millisecondsText(record.length);
    line += ',';
    if (record.runTimeMs)
        line += QByteArray::number(*record.runTimeMs) + ".000";
    line += ',';
    if (record.untilRequest)
        line += millisecondsText(*record.untilRequest - milliseconds(record.waitMs));
    line += record.lost ? ",1" : ",0";
    return line;
}

bool CycleCsv::open(const QString &path, QString &error)
{
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        error = m_file.errorString();
        return false;
    }
    m_file.write(header);
    m_file.flush();
    return true;
}

void CycleCsv::write(quint64 number, const CycleRecord &record, nanoseconds origin)
{
    if (!m_file.isOpen())
        return;
    m_file.write(row(number, record, origin) + '\n');
}

void CycleCsv::flush()
{
    if (m_file.isOpen())
        m_file.flush();
}
