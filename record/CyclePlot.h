#pragma once

#include <QImage>
#include <QString>

struct RunStatistics;

// A picture of a run to show a colleague: the cycle time across the run, so
// that drift is seen, over its histogram, with p50, p99 and the maximum
// marked on both, under `title`.
QImage drawCyclePlot(const RunStatistics &stats, const QString &title);

// Draws it and writes it as a PNG. Returns false, with the reason, where the
// file cannot be written.
bool saveCyclePlot(const RunStatistics &stats, const QString &title, const QString &path,
                   QString &error);

// Whether a plot can be saved to `path`, found out before the run starts, with
// nothing written. Returns false, with the reason, where it cannot.
bool canSaveCyclePlot(const QString &path, QString &error);
