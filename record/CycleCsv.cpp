#include "CycleCsv.h"

#include "MeasurementCycle.h"

#include <cstdlib>

using namespace std::chrono;

const char CycleCsv::header[] = "instrument,cycle,start_us,cycle_ms,run_ms,wait_error_ms,lost\n";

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

QByteArray CycleCsv::row(const QString &instrument, quint64 number, const CycleRecord &record,
                         nanoseconds origin)
{
    // An address and a port hold nothing a CSV field must quote.
    QByteArray line = instrument.toUtf8() + ',' + QByteArray::number(number);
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
    // Unbuffered: each flush goes to the file, and what did not is known.
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        error = m_file.errorString();
        return false;
    }
    m_pending = header;
    return flush(error);
}

void CycleCsv::write(const QString &instrument, quint64 number, const CycleRecord &record,
                     nanoseconds origin)
{
    if (m_file.isOpen() && !m_failed)
        m_pending += row(instrument, number, record, origin) + '\n';
}

bool CycleCsv::flush(QString &error)
{
    if (!m_file.isOpen() || m_failed)
        return !m_failed;
    qint64 done = 0;
    while (done < m_pending.size()) {
        const qint64 n = m_file.write(m_pending.constData() + done, m_pending.size() - done);
        if (n <= 0)
            break;
        done += n;
    }
    // Only whole lines count; a part of one is taken back off the file.
    const qint64 whole = done > 0 ? m_pending.lastIndexOf('\n', done - 1) + 1 : 0;
    const qint64 lines = m_pending.left(whole).count('\n');
    m_rowsWritten += quint64(lines) - (m_size == 0 && whole > 0 ? 1 : 0); // less the header
    m_size += whole;
    if (done == m_pending.size()) {
        m_pending.clear();
        return true;
    }
    error = m_file.errorString();
    m_failed = true;
    m_pending.clear();
    if (done > whole)
        m_file.resize(m_size);
    m_file.close();
    return false;
}
