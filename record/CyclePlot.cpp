#include "CyclePlot.h"

#include "RunStatistics.h"

#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>

#include <algorithm>

#include <cmath>

using namespace std::chrono;

namespace {

constexpr int width = 1200;
constexpr int height = 820;
constexpr int histogramBars = 160;

double ms(nanoseconds value)
{
    return value.count() / 1e6;
}

// Steps of 1, 2 or 5 times a power of ten, about `count` of them over the span.
QList<double> ticks(double low, double high, int count)
{
    const double span = std::max(high - low, 1e-6);
    const double rough = span / count;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    const double step = rough / power < 2 ? power : rough / power < 5 ? 2 * power : 5 * power;
    QList<double> out;
    for (double t = std::ceil(low / step) * step; t <= high + step * 1e-9; t += step)
        out.append(t);
    return out;
}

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

QString markText(const Mark &mark)
{
    return QStringLiteral("%1 %2 ms").arg(mark.name, QString::number(mark.valueMs, 'f', 3));
}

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
    double y(double value) const
    {
        return m_area.bottom() - (value - m_yLow) / (m_yHigh - m_yLow) * m_area.height();
    }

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

void drawAcrossRun(QPainter &painter, QRect area, const RunStatistics &stats,
                   const QList<Mark> &marks)
{
    const LatencyHistogram &times = stats.cycleTime;
    const double low = ms(times.min());
    const double high = ms(times.max());
    const double margin = std::max((high - low) * 0.05, 0.001);
    Panel panel(painter, area, 1, double(std::max<quint64>(stats.cycles, 2)), low - margin,
                high + margin);
    panel.axes(QStringLiteral("cycle"), QStringLiteral("cycle time (ms)"));

    // Each point's range as a band, its mean as a line.
    QPainterPath band;
    QPainterPath mean;
    QList<QPointF> lower;
    for (const CycleSeries::Point &point : stats.series.points()) {
        if (!point.measured)
            continue;
        const double at = point.firstCycle + (point.cycles - 1) / 2.0;
        const QPointF top(panel.x(at), panel.y(ms(point.max)));
        band.elementCount() ? band.lineTo(top) : band.moveTo(top);
        lower.prepend(QPointF(panel.x(at), panel.y(ms(point.min))));
        const QPointF average(panel.x(at), panel.y(ms(point.sum) / point.measured));
        mean.elementCount() ? mean.lineTo(average) : mean.moveTo(average);
    }
    for (const QPointF &p : std::as_const(lower))
        band.lineTo(p);
    painter.setClipRect(area);
    painter.fillPath(band, QColor(0x9e, 0xc5, 0xe8));
    painter.setPen(QPen(QColor(0x1f, 0x4e, 0x9c), 1.2));
    painter.drawPath(mean);
    // Lost cycles as red strokes along the bottom.
    painter.setPen(QPen(Qt::red, 1.5));
    for (const CycleSeries::Point &point : stats.series.points()) {
        if (point.measured < point.cycles) {
            const double at = panel.x(point.firstCycle + (point.cycles - 1) / 2.0);
            painter.drawLine(QPointF(at, area.bottom()), QPointF(at, area.bottom() - 10));
        }
    }
    painter.setClipping(false);
    for (const Mark &mark : marks)
        panel.horizontal(mark);
    painter.setPen(Qt::darkGray);
    // Under the panel, beside the axis's name.
    const int line = painter.fontMetrics().height();
    painter.drawText(QRect(area.left(), area.bottom() + line + 6, area.width(), line),
                     Qt::AlignRight,
                     stats.series.cyclesPerPoint() > 1
                         ? QStringLiteral("line: mean of each %1 cycles; band: their range; "
                                          "red: lost cycles")
                               .arg(stats.series.cyclesPerPoint())
                         : QStringLiteral("line: each cycle; red: lost cycles"));
}

void drawHistogram(QPainter &painter, QRect area, const RunStatistics &stats,
                   const QList<Mark> &marks)
{
    const LatencyHistogram &times = stats.cycleTime;
    const double low = ms(times.min());
    const double high = std::max(ms(times.max()), low + 0.001);
    const double barWidth = (high - low) / histogramBars;
    QList<quint64> bars(histogramBars, 0);
    times.forEachBucket([&](nanoseconds from, nanoseconds to, quint64 count) {
        const double middle = std::clamp((ms(from) + ms(to)) / 2, low, high);
        bars[std::min(int((middle - low) / barWidth), histogramBars - 1)] += count;
    });
    // Counts on a log scale, so that the tail shows beside the peak.
    const quint64 most = *std::max_element(bars.cbegin(), bars.cend());
    Panel panel(painter, area, low, high, 0, std::log10(double(std::max<quint64>(most, 10))) + 0.1);
    panel.axes(QStringLiteral("cycle time (ms)"), QStringLiteral("cycles"), true);
    painter.setClipRect(area);
    for (int i = 0; i < histogramBars; ++i) {
        if (!bars[i])
            continue;
        const double top = panel.y(std::log10(double(bars[i])) + (bars[i] == 1 ? 0.05 : 0));
        painter.fillRect(QRectF(QPointF(panel.x(low + i * barWidth), top),
                                QPointF(panel.x(low + (i + 1) * barWidth), area.bottom())),
                         QColor(0x3b, 0x75, 0xc4));
    }
    painter.setClipping(false);
    for (int i = 0; i < marks.size(); ++i)
        panel.vertical(marks[i], i);
}

} // namespace

QImage drawCyclePlot(const RunStatistics &stats, const QString &title)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QFont font = painter.font();
    font.setPixelSize(13);
    painter.setFont(font);

    QFont titleFont = font;
    titleFont.setPixelSize(16);
    titleFont.setBold(true);
    painter.setFont(titleFont);
    painter.setPen(Qt::black);
    painter.drawText(QRect(0, 8, width, 24), Qt::AlignHCenter, title);
    painter.setFont(font);

    if (!stats.cycleTime.count()) {
        painter.drawText(QRect(0, 0, width, height), Qt::AlignCenter,
                         QStringLiteral("No cycle completed."));
        return image;
    }
    const QList<Mark> marks {
        {QStringLiteral("p50"), ms(stats.cycleTime.percentile(50)), QColor(0x2e, 0x8b, 0x2e)},
        {QStringLiteral("p99"), ms(stats.cycleTime.percentile(99)), QColor(0xe0, 0x80, 0x00)},
        {QStringLiteral("max"), ms(stats.cycleTime.max()), QColor(0xc0, 0x10, 0x10)},
    };
    drawAcrossRun(painter, QRect(90, 50, width - 220, 330), stats, marks);
    drawHistogram(painter, QRect(90, 450, width - 220, 310), stats, marks);
    return image;
}

bool saveCyclePlot(const RunStatistics &stats, const QString &title, const QString &path,
                   QString &error)
{
    // Whole or not at all: a file beside it, put in its place once written.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        error = file.errorString();
        return false;
    }
    if (!drawCyclePlot(stats, title).save(&file, "PNG")) {
        error = file.error() != QFileDevice::NoError
            ? file.errorString()
            : QStringLiteral("the image could not be encoded");
        return false;
    }
    if (!file.commit()) {
        error = file.errorString();
        return false;
    }
    return true;
}

bool canSaveCyclePlot(const QString &path, QString &error)
{
    // As the plot is saved, but given up: nothing is left behind.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        error = file.errorString();
        return false;
    }
    file.cancelWriting();
    return true;
}
