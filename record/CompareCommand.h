#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

// vantrel-record compare A.json B.json: two runs' records side by side, and
// for each measured time whether they differ. Exit 0 when nothing differs,
// 1 when something does, 2 for a command line or a file it cannot read.
struct Comparison
{
    QByteArray text; // to standard output
    QString error; // one line, to standard error, where status is 2
    int status = 0;
};

// `arguments` are those after "compare".
Comparison compareRuns(const QStringList &arguments);

// A run's record as far as a comparison needs it, or the reason it cannot
// be read: not JSON, another format, a field missing or of another kind.
std::optional<QJsonObject> readRunRecord(const QString &path, QString &error);
