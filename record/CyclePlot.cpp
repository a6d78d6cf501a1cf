/*
 * Draws a run's cycle times as a PNG of fixed size: a title, an upper panel of cycle time across
 * the run and a lower histogram of cycle times with counts on a log scale. drawCyclePlot computes
 * one upper limit with cycleScaleTopMs and hands it to both panels, so values above it are marked
 * or counted rather than drawn to scale. Panel maps data values to pixels inside a rectangle and
 * draws axes, and LabelSpace keeps text boxes from overlapping. drawCyclePlots stacks one such
 * image per run, and saveCyclePlot encodes the result and replaces the file only once it is fully
 * written.
 */
#include "CyclePlot.h"

#include "RunStatistics.h"

#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>

#include <algorithm>

#include <cmath>

using namespace std::chrono;

namespace {

// The size of one run's image in pixels; stacked runs each take one such height.
constexpr int width = 1200;
constexpr int height = 820;
// The histogram's bins, evenly spaced from the fastest cycle up to the scale's top.
constexpr int histogramBars = 160;

// Nanoseconds to milliseconds as a double, the unit every axis uses.
double ms(nanoseconds value)
{
    return value.count() / 1e6;
}

// Steps of 1, 2 or 5 times a power of ten, about `count` of them over the span.
QList<double> ticks(double low, double high, int count)
{
    // E.g. low 0, high 7, count 8: rough step 0.875, power 0.1, ratio 8.75 is at least 5, so the
    // step is 0.5 and ticks run 0, 0.5, ..., 7. A span floored at 1e-6 keeps the logarithm finite
    // when low equals high.
    const double span = std::max(high - low, 1e-6);
    const double rough = span / count;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    const double step = rough / power < 2 ? power : rough / power < 5 ? 2 * power : 5 * power;
    QList<double> out;
    // The small allowance past `high` keeps the last tick where repeated addition lands a hair
    // above it.
    for (double t = std::ceil(low / step) * step; t <= high + step * 1e-9; t += step)
        out.append(t);
    return out;
}

// Six significant digits, so tick labels drop trailing zeros, e.g. 0.5 rather than 0.500000.
QString number(double value)
{
    return QString::number(value, 'g', 6);
}

// One marked figure: its name, value and colour.
struct Mark
{
    QString name;
    double valueMs;
    QColor colour;
};

// E.g. "p99 1.234 ms", three decimals whatever the value.
QString markText(const Mark &mark)
{
    return QStringLiteral("%1 %2 ms").arg(mark.name, QString::number(mark.valueMs, 'f', 3));
}

// Maps data coordinates onto a pixel rectangle; an empty or reversed range is widened to one unit
// so the mappings never divide by zero.
class Panel
{
public:
    Panel(QPainter &painter, QRect area, double xLow, double xHigh, double yLow, double yHigh)
        : m_painter(painter)
        , m_area(area)
        , m_xLow(xLow)
        , m_xHigh(xHigh > xLow ? xHigh : xLow + 1)
        , m_yLow(yLow)
        , m_yHigh(yHigh > yLow ? yHigh : yLow + 1)
    { }

    double x(double value) const
    {
        return m_area.left() + (value - m_xLow) / (m_xHigh - m_xLow) * m_area.width();
    }
    // Pixel rows grow downward, so larger values are taken up from the bottom edge.
    double y(double value) const
    {
        return m_area.bottom() - (value - m_yLow) / (m_yHigh - m_yLow) * m_area.height();
    }

    // Grid lines and labels at about 8 ticks across and 5 up. With yLog the y values are already
    // base-10 logarithms, ticks go at whole exponents and their labels show the power, so t = 2 is
    // labelled "100".
    void axes(const QString &xName, const QString &yName, bool yLog = false)
    {
        m_painter.setPen(QColor(0xd0, 0xd0, 0xd0));
        const QFontMetrics metrics = m_painter.fontMetrics();
        for (const double t : ticks(m_xLow, m_xHigh, 8)) {
            m_painter.setPen(QColor(0xe4, 0xe4, 0xe4));
            m_painter.drawLine(QPointF(x(t), m_area.top()), QPointF(x(t), m_area.bottom()));
            m_painter.setPen(Qt::black);
            const QString text = number(t);
            m_painter.drawText(QPointF(x(t) - metrics.horizontalAdvance(text) / 2.0,
                                       m_area.bottom() + metrics.ascent() + 4),
                               text);
        }
        // A log scale is marked at whole powers of ten.
        QList<double> yTicks = ticks(m_yLow, m_yHigh, 5);
        if (yLog) {
            yTicks.clear();
            for (double t = std::ceil(m_yLow); t <= m_yHigh; ++t)
                yTicks.append(t);
        }
        for (const double t : std::as_const(yTicks)) {
            m_painter.setPen(QColor(0xe4, 0xe4, 0xe4));
            m_painter.drawLine(QPointF(m_area.left(), y(t)), QPointF(m_area.right(), y(t)));
            m_painter.setPen(Qt::black);
            const QString text = yLog ? QString::number(std::pow(10.0, t), 'f', 0) : number(t);
            m_painter.drawText(QPointF(m_area.left() - metrics.horizontalAdvance(text) - 6,
                                       y(t) + metrics.ascent() / 2.0 - 1),
                               text);
        }
        m_painter.setPen(Qt::black);
        m_painter.drawRect(m_area);
        m_painter.drawText(QRect(m_area.left(), m_area.bottom() + metrics.height() + 6,
                                 m_area.width(), metrics.height()),
                           Qt::AlignHCenter, xName);
        m_painter.save();
        // The y-axis name is drawn turned a quarter to the left, 62 pixels left of the panel,
        // centred on its height.
        m_painter.translate(m_area.left() - 62, m_area.center().y());
        m_painter.rotate(-90);
        m_painter.drawText(
            QRect(-m_area.height() / 2, -metrics.height(), m_area.height(), metrics.height()),
            Qt::AlignHCenter, yName);
        m_painter.restore();
    }

    void horizontal(const Mark &mark)
    {
        m_painter.setPen(QPen(mark.colour, 1.5, Qt::DashLine));
        m_painter.drawLine(QPointF(m_area.left(), y(mark.valueMs)),
                           QPointF(m_area.right(), y(mark.valueMs)));
        m_painter.drawText(QPointF(m_area.right() + 6, y(mark.valueMs) + 4), markText(mark));
    }

    // `row` sets the label's line down from the top edge, so marks drawn with rows 0, 1, 2 keep
    // their names on separate lines.
    void vertical(const Mark &mark, int row)
    {
        m_painter.setPen(QPen(mark.colour, 1.5, Qt::DashLine));
        m_painter.drawLine(QPointF(x(mark.valueMs), m_area.top()),
                           QPointF(x(mark.valueMs), m_area.bottom()));
        const QFontMetrics metrics = m_painter.fontMetrics();
        const QString text = markText(mark);
        // Right of the line where it fits, else left of it.
        double left = x(mark.valueMs) + 4;
        if (left + metrics.horizontalAdvance(text) > m_area.right())
            left = x(mark.valueMs) - 4 - metrics.horizontalAdvance(text);
        m_painter.drawText(QPointF(left, m_area.top() + (row + 1) * (metrics.height() + 2)), text);
    }

private:
    QPainter &m_painter;
    QRect m_area;
    double m_xLow, m_xHigh, m_yLow, m_yHigh;
};

// The time axis's unit: seconds, minutes or hours, as the run's length asks.
struct TimeUnit
{
    double seconds;
    QString name;
};

// E.g. a run of 600 s is above 180 s but below three hours, so the axis counts minutes and ends at
// 10.
TimeUnit timeUnit(double spanS)
{
    if (spanS <= 180)
        return {1, QStringLiteral("s")};
    if (spanS <= 3 * 3600)
        return {60, QStringLiteral("min")};
    return {3600, QStringLiteral("h")};
}

// Text boxes placed so that none overlaps one already placed; those that
// would are left out.
class LabelSpace
{
public:
    // Boxes are taken first come, first served, so callers offer the most important label first.
    bool take(const QRectF &box)
    {
        for (const QRectF &taken : std::as_const(m_taken))
            if (taken.intersects(box))
                return false;
        m_taken.append(box);
        return true;
    }

private:
    QList<QRectF> m_taken;
};

// Cycle time against time since the start. The y range runs from the fastest cycle to `topMs`,
// with a margin of 5 % of that span and at least 0.001 ms: low 1.0 and top 3.0 give 0.9 to 3.1.
void drawAcrossRun(QPainter &painter, QRect area, const RunStatistics &stats,
                   const std::vector<RunTimeline::Outage> &outages, const QList<Mark> &marks,
                   double topMs)
{
    const LatencyHistogram &times = stats.cycleTime;
    const double low = ms(times.min());
    const double margin = std::max((topMs - low) * 0.05, 0.001);
    const auto &points = stats.series.points();
    // The x span is the last point's end; with no points it falls back to one second.
    const double spanS = points.empty() ? 1 : points.back().to.count() / 1e9;
    const TimeUnit unit = timeUnit(spanS);
    const auto at = [&unit](nanoseconds t) { return t.count() / 1e9 / unit.seconds; };
    // A run close to zero seconds long still gets an x range of at least 0.001 units.
    Panel panel(painter, area, 0, std::max(spanS / unit.seconds, 1e-3), low - margin,
                topMs + margin);
    panel.axes(QStringLiteral("time since the start (%1)").arg(unit.name),
               QStringLiteral("cycle time (ms)"));
    const QFontMetrics metrics = painter.fontMetrics();

    // Clipping keeps bands, lines and shading that pass the scale's top inside the panel.
    painter.setClipRect(area);
    // Each point's range as a band, its mean as a line broken where no
    // cycle was answered.
    QPainterPath mean;
    bool joined = false;
    const double bandTop = topMs + margin;
    for (const CycleSeries::Point &point : points) {
        // A point with no answered cycle breaks the mean line, so a gap shows as a gap.
        if (!point.measured) {
            joined = false;
            continue;
        }
        const double left = panel.x(at(point.from));
        // Each point is at least one pixel wide, so points packed tighter than a pixel still show.
        const double right = std::max(panel.x(at(point.to)), left + 1);
        // The band's top is cut at the scale's top; the extra pixel at its foot keeps a point
        // whose minimum equals its maximum visible.
        painter.fillRect(QRectF(QPointF(left, panel.y(std::min(ms(point.max), bandTop))),
                                QPointF(right, panel.y(ms(point.min)) + 1)),
                         QColor(0x9e, 0xc5, 0xe8));
        const QPointF average((left + right) / 2,
                              panel.y(std::min(ms(point.sum) / point.measured, bandTop)));
        // moveTo starts a new segment after a gap; lineTo continues the current one.
        joined ? mean.lineTo(average) : mean.moveTo(average);
        joined = true;
    }
    // Outages at their true width, over the band: a stretch of cycles that
    // holds one may reach across it.
    for (const RunTimeline::Outage &outage : outages) {
        // An outage is at least two pixels wide, so a brief one is not lost.
        const QRectF shade(QPointF(panel.x(at(outage.start)), area.top()),
                           QPointF(std::max(panel.x(at(outage.end)), panel.x(at(outage.start)) + 2),
                                   area.bottom()));
        painter.fillRect(shade, QColor(0xe0, 0x30, 0x30, 0x50));
    }
    painter.setPen(QPen(QColor(0x1f, 0x4e, 0x9c), 1.2));
    painter.drawPath(mean);
    // Lost cycles as red strokes along the bottom.
    painter.setPen(QPen(Qt::red, 1.5));
    for (const CycleSeries::Point &point : points) {
        // A point lost cycles where fewer were measured than it holds.
        if (point.measured < point.cycles) {
            const double x = panel.x(at(point.from + (point.to - point.from) / 2));
            painter.drawLine(QPointF(x, area.bottom()), QPointF(x, area.bottom() - 10));
        }
    }
    painter.setClipping(false);

    // Cycles above the scale: a mark at its top edge, with the value where
    // it fits, the highest first.
    QList<const CycleSeries::Point *> above;
    for (const CycleSeries::Point &point : points)
        if (point.measured && ms(point.max) > topMs + margin)
            above.append(&point);
    // Highest first, so when labels would collide the larger values keep theirs.
    std::sort(above.begin(), above.end(),
              [](const auto *a, const auto *b) { return a->max > b->max; });
    LabelSpace labels;
    painter.setPen(QColor(0xc0, 0x10, 0x10));
    painter.setBrush(QColor(0xc0, 0x10, 0x10));
    for (const CycleSeries::Point *point : std::as_const(above)) {
        const double x = panel.x(at(point->from + (point->to - point->from) / 2));
        const QPointF tip(x, area.top() + 1);
        painter.drawPolygon(QPolygonF {tip, tip + QPointF(-4, 7), tip + QPointF(4, 7)});
        const QString text = QString::number(ms(point->max), 'f', 3);
        const double width = metrics.horizontalAdvance(text);
        QRectF box(x - width / 2, area.top() - metrics.height() - 2, width, metrics.height());
        // The label is moved sideways to stay within the panel's width.
        box.moveLeft(std::clamp(box.left(), double(area.left()), area.right() - width));
        // Three pixels of room on each side keep neighbouring labels from touching.
        if (labels.take(box.adjusted(-3, 0, 3, 0)))
            painter.drawText(box, Qt::AlignCenter, text);
    }
    painter.setBrush(Qt::NoBrush);

    // The marks' names beside the panel, moved apart where they would meet.
    QList<std::pair<double, const Mark *>> placed;
    // A mark above the scale gets no line; its name goes at the top edge with an upward arrow.
    for (const Mark &mark : marks) {
        const bool over = mark.valueMs > topMs + margin;
        const double y = over ? area.top() : panel.y(mark.valueMs);
        if (!over) {
            painter.setPen(QPen(mark.colour, 1.5, Qt::DashLine));
            painter.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
        }
        placed.append({y, &mark});
    }
    std::sort(placed.begin(), placed.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    // Names are sorted by height and each is pushed at least one text line below the one above:
    // p99 at y 200 and max at y 205, with 16-pixel lines, puts max at 216.
    double lowest = -1e9;
    for (auto &[y, mark] : placed) {
        y = std::max(y, lowest + metrics.height());
        lowest = y;
        painter.setPen(mark->colour);
        const bool over = mark->valueMs > topMs + margin;
        painter.drawText(QPointF(area.right() + 6, y + 4),
                         markText(*mark) + (over ? QStringLiteral(" \u2191") : QString()));
    }

    painter.setPen(Qt::darkGray);
    // Under the axis's name.
    const int line = metrics.height();
    QString legend = stats.series.cyclesPerPoint() > 1
        ? QStringLiteral("line: mean of each %1 cycles; band: their range; red: lost cycles")
              .arg(stats.series.cyclesPerPoint())
        : QStringLiteral("line: each cycle; red: lost cycles");
    if (!outages.empty())
        legend += QStringLiteral("; shaded: outages");
    if (!above.isEmpty())
        legend += QStringLiteral("; \u25b2: above the scale");
    // Two text lines under the panel, below the axis name, aligned right.
    painter.drawText(QRect(area.left(), area.bottom() + 2 * line + 8, area.width(), line),
                     Qt::AlignRight, legend);
}

// Each bucket goes to the bar holding its midpoint, a midpoint below the fastest cycle counting as
// the fastest. With low 0 and high 1.6 each bar is 0.01 ms wide, and a midpoint of 0.255 goes to
// bar 25. Midpoints past the top by more than half a bar are counted as `beyond`; those just past
// it go to the last bar.
void drawHistogram(QPainter &painter, QRect area, const RunStatistics &stats,
                   const QList<Mark> &marks, double topMs)
{
    const LatencyHistogram &times = stats.cycleTime;
    const double low = ms(times.min());
    const double high = std::max(topMs, low + 0.001);
    const double barWidth = (high - low) / histogramBars;
    QList<quint64> bars(histogramBars, 0);
    quint64 beyond = 0;
    times.forEachBucket([&](nanoseconds from, nanoseconds to, quint64 count) {
        const double middle = std::max((ms(from) + ms(to)) / 2, low);
        if (middle > high + barWidth / 2)
            beyond += count;
        else
            bars[std::min(int((middle - low) / barWidth), histogramBars - 1)] += count;
    });
    // Counts on a log scale, so that the tail shows beside the peak.
    const quint64 most = *std::max_element(bars.cbegin(), bars.cend());
    // The y top is the log of the largest bar, taken as at least 10, plus a little headroom: a
    // largest bar of 5000 gives about 3.8.
    Panel panel(painter, area, low, high, 0, std::log10(double(std::max<quint64>(most, 10))) + 0.1);
    panel.axes(QStringLiteral("cycle time (ms)"), QStringLiteral("cycles"), true);
    painter.setClipRect(area);
    for (int i = 0; i < histogramBars; ++i) {
        if (!bars[i])
            continue;
        // A bar of one cycle has a logarithm of zero and no height, so it is raised a little to
        // show.
        const double top = panel.y(std::log10(double(bars[i])) + (bars[i] == 1 ? 0.05 : 0));
        painter.fillRect(QRectF(QPointF(panel.x(low + i * barWidth), top),
                                QPointF(panel.x(low + (i + 1) * barWidth), area.bottom())),
                         QColor(0x3b, 0x75, 0xc4));
    }
    painter.setClipping(false);
    const QFontMetrics metrics = painter.fontMetrics();
    int row = 0;
    for (const Mark &mark : marks) {
        // Marks within the scale get a line; those beyond are named at the right edge with an
        // arrow. Both take the next label row.
        if (mark.valueMs <= high + barWidth / 2) {
            panel.vertical(mark, row++);
            continue;
        }
        // Beyond the scale: named at its right edge.
        painter.setPen(mark.colour);
        const QString text = markText(mark) + QStringLiteral(" \u2192");
        painter.drawText(QPointF(area.right() - metrics.horizontalAdvance(text) - 4,
                                 area.top() + (row++ + 1) * (metrics.height() + 2)),
                         text);
    }
    // Cycles left off the right of the scale are counted in a note under the panel.
    if (beyond) {
        painter.setPen(Qt::darkGray);
        const int line = metrics.height();
        painter.drawText(QRect(area.left(), area.bottom() + 2 * line + 8, area.width(), line),
                         Qt::AlignRight,
                         QStringLiteral("%1 above %2 ms, not drawn")
                             .arg(beyond == 1 ? QStringLiteral("1 cycle")
                                              : QStringLiteral("%1 cycles").arg(beyond))
                             .arg(QString::number(high, 'f', 3)));
    }
}

} // namespace

// E.g. min 1, p99 2, max 10: cap = max(2 + 2 * 1, 3) = 4, so the top is 4. Min 1.9, p99 2.0: cap =
// max(2.2, 3.0) = 3.0. A maximum under the cap is the top itself, and the result is never below
// the minimum.
double cycleScaleTopMs(double minMs, double p99Ms, double maxMs)
{
    // Twice the body's width above p99, and never below half as much again
    // as p99: a run with a narrow body keeps some room above it.
    const double cap = std::max(p99Ms + 2 * (p99Ms - minMs), 1.5 * p99Ms);
    return std::max(std::min(maxMs, cap), minMs);
}

QImage drawCyclePlot(const RunStatistics &stats, const std::vector<RunTimeline::Outage> &outages,
                     const QString &title)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QFont font = painter.font();
    font.setPixelSize(13);
    painter.setFont(font);

    // The first line in bold, the others under it.
    const QStringList lines = title.split(u'\n');
    QFont titleFont = font;
    titleFont.setPixelSize(16);
    titleFont.setBold(true);
    painter.setFont(titleFont);
    painter.setPen(Qt::black);
    painter.drawText(QRect(0, 6, width, 22), Qt::AlignHCenter, lines.value(0));
    painter.setFont(font);
    for (qsizetype i = 1; i < lines.size(); ++i)
        painter.drawText(QRect(0, 28 + int(i - 1) * 17, width, 17), Qt::AlignHCenter, lines[i]);

    // With no completed cycle only the title and a message are drawn, and no percentile is asked
    // for.
    if (!stats.cycleTime.count()) {
        painter.drawText(QRect(0, 0, width, height), Qt::AlignCenter,
                         QStringLiteral("No cycle completed."));
        return image;
    }
    const LatencyHistogram &times = stats.cycleTime;
    const QList<Mark> marks {
        {QStringLiteral("p50"), ms(times.percentile(50)), QColor(0x2e, 0x8b, 0x2e)},
        {QStringLiteral("p99"), ms(times.percentile(99)), QColor(0xe0, 0x80, 0x00)},
        {QStringLiteral("max"), ms(times.max()), QColor(0xc0, 0x10, 0x10)},
    };
    const double topMs
        = cycleScaleTopMs(ms(times.min()), ms(times.percentile(99)), ms(times.max()));
    // 90 pixels on the left hold tick labels and the axis name, 150 on the right hold the marks'
    // names.
    drawAcrossRun(painter, QRect(90, 84, width - 240, 300), stats, outages, marks, topMs);
    drawHistogram(painter, QRect(90, 480, width - 240, 280), stats, marks, topMs);
    return image;
}

// Every panel's stats and outages pointers are dereferenced, so each must point to a live object.
QImage drawCyclePlots(const std::vector<PlotPanel> &panels)
{
    if (panels.size() == 1)
        return drawCyclePlot(*panels[0].stats, *panels[0].outages, panels[0].title);
    // One under the other, each as a run of its own would be drawn.
    QImage image(width, height * int(panels.size()), QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    for (std::size_t i = 0; i < panels.size(); ++i) {
        painter.drawImage(0, height * int(i),
                          drawCyclePlot(*panels[i].stats, *panels[i].outages, panels[i].title));
        if (i > 0) {
            painter.setPen(QPen(Qt::gray, 2));
            painter.drawLine(0, height * int(i), width, height * int(i));
        }
    }
    return image;
}

bool saveCyclePlot(const std::vector<PlotPanel> &panels, const QString &path, QString &error)
{
    // Whole or not at all: a file beside it, put in its place once written.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        error = file.errorString();
        return false;
    }
    // A failed save with no device error means the encoder refused; the uncommitted QSaveFile
    // leaves any existing file as it was.
    if (!drawCyclePlots(panels).save(&file, "PNG")) {
        error = file.error() != QFileDevice::NoError
            ? file.errorString()
            : QStringLiteral("the image could not be encoded");
        return false;
    }
    // Only commit moves the written file into place; a failure here also leaves the old file
    // unchanged.
    if (!file.commit()) {
        error = file.errorString();
        return false;
    }
    return true;
}
