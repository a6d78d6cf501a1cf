#pragma once

#include <QFile>
#include <QString>

#include <chrono>

struct CycleRecord;

// The record of a run: a header, then one row a cycle as it ends. Rows are
// written out a few times a second, so a run that is killed keeps all but
// its last moment. Unopened, it writes nothing. Every write is checked: once
// one fails, the file is cut back to its last whole row and nothing more is
// written.
class CycleCsv
{
public:
    static const char header[];

    // Truncates `path` and writes the header: only once the run can start.
    bool open(const QString &path, QString &error);
    // Cycle `number` (from 1) of `instrument` (ADDRESS:PORT); `origin` is
    // when the run's first one started. Held until the next flush.
    void write(const QString &instrument, quint64 number, const CycleRecord &record,
               std::chrono::nanoseconds origin);
    // Writes out the rows held. Returns false, with the reason, where they
    // could not all be written.
    bool flush(QString &error);
    // The rows the file holds, whole, once written out.
    quint64 rowsWritten() const { return m_rowsWritten; }

    // One row, without its line end: milliseconds with microseconds kept,
    // empty where the cycle has no such figure.
    static QByteArray row(const QString &instrument, quint64 number, const CycleRecord &record,
                          std::chrono::nanoseconds origin);

private:
    QFile m_file;
    QByteArray m_pending; // whole rows, not yet written
    qint64 m_size = 0; // of the file: up to its last whole row
    quint64 m_rowsWritten = 0;
    bool m_failed = false;
};

// Milliseconds with microseconds kept, as every figure is written.
QByteArray millisecondsText(std::chrono::nanoseconds value);
