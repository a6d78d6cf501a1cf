#pragma once

#include <QFile>
#include <QString>

#include <chrono>

struct CycleRecord;

// The record of a run: a header, then one row a cycle as it ends. Rows are
// written out a few times a second, so a run that is killed keeps all but
// its last moment. Unopened, it writes nothing.
class CycleCsv
{
public:
    static const char header[];

    bool open(const QString &path, QString &error);
    // Cycle `number` (from 1); `origin` is when the first one started.
    void write(quint64 number, const CycleRecord &record, std::chrono::nanoseconds origin);
    void flush();

    // One row, without its line end: milliseconds with microseconds kept,
    // empty where the cycle has no such figure.
    static QByteArray row(quint64 number, const CycleRecord &record,
                          std::chrono::nanoseconds origin);

private:
    QFile m_file;
};

// Milliseconds with microseconds kept, as every figure is written.
QByteArray millisecondsText(std::chrono::nanoseconds value);
