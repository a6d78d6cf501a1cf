#pragma once

#include "RunTimeline.h"

#include <QImage>
#include <QString>

#include <vector>

struct RunStatistics;

// A picture of a run to show a colleague: the cycle time against the time
// since the start, so that drift is seen and each outage shows, shaded, at
// its true width, over its histogram, with p50, p99 and the maximum marked
// on both, under `title` (its lines). The cycle time's scale keeps the body
// of the run readable: a few cycles far above it are marked at the edge
// with their values.
QImage drawCyclePlot(const RunStatistics &stats, const std::vector<RunTimeline::Outage> &outages,
                     const QString &title);

// One instrument's part of a run, to draw.
struct PlotPanel
{
    const RunStatistics *stats;
    const std::vector<RunTimeline::Outage> *outages;
    QString title;
};

// A panel for each instrument, stacked top to bottom in one picture; with
// one, the run's plot alone.
QImage drawCyclePlots(const std::vector<PlotPanel> &panels);

// Draws them and writes the picture as a PNG. Returns false, with the reason,
// where the file cannot be written.
bool saveCyclePlot(const std::vector<PlotPanel> &panels, const QString &path, QString &error);

// The top of the cycle time's scale, in ms: the maximum, unless it is far
// above the body of the run (from the minimum to p99), then a little above
// the body.
double cycleScaleTopMs(double minMs, double p99Ms, double maxMs);
