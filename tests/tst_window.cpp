#include "WaitText.h"
#include "WindowFixture.h"

#include <QAccessible>
#include <QApplication>
#include <QGroupBox>
#include <QPainter>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>
#include <QStyleOptionGroupBox>
#include <QTest>

#include <tuple>

namespace {

const QString secondLine = QStringLiteral("Counters data are ignored.  Repeats ad nauseum.");

QStringList drawnLines(int waitMs)
{
    return {QStringLiteral("Runs for %1mS then requests counters and timer.").arg(waitMs),
            secondLine};
}

// Whether `shot` of the band above the frames holds `lines` as the window
// should draw them: in its font and text colour, from the left edge, the
// first baseline at the font's ascent and the next one line spacing below.
// Pixels are told apart as ink or background, so that a style's or a
// platform's antialiasing does not count.
bool showsLines(const QWidget &window, const QImage &shot, const QStringList &lines)
{
    const QColor background = shot.pixelColor(shot.width() - 1, 0);
    const QColor text = window.palette().color(QPalette::WindowText);
    QImage expected(shot.size(), shot.format());
    expected.setDevicePixelRatio(shot.devicePixelRatio());
    expected.fill(background);
    {
        QPainter painter(&expected);
        painter.setFont(window.font());
        painter.setPen(text);
        const QFontMetrics metrics(window.font());
        for (int i = 0; i < lines.size(); ++i)
            painter.drawText(0, metrics.ascent() + i * metrics.lineSpacing(), lines[i]);
    }
    const int contrast = std::abs(qGray(text.rgb()) - qGray(background.rgb()));
    const auto ink = [&](const QImage &image, int x, int y) {
        return 2 * std::abs(qGray(image.pixel(x, y)) - qGray(background.rgb())) > contrast;
    };
    int inked = 0, wrong = 0;
    for (int y = 0; y < expected.height(); ++y) {
        for (int x = 0; x < expected.width(); ++x) {
            inked += ink(expected, x, y);
            wrong += ink(expected, x, y) != ink(shot, x, y);
        }
    }
    return inked > 0 && 20 * wrong <= inked;
}

// What a screen reader is told: each object's new names or descriptions,
// in order, and when.
struct Told
{
    QStringList texts;
    QList<std::chrono::steady_clock::time_point> at;
};

QHash<QString, Told> &heard()
{
    static QHash<QString, Told> told; // QAccessible takes a plain function
    return told;
}

void hear(QAccessibleEvent *event)
{
    const QAccessible::Event type = event->type();
    if (type != QAccessible::NameChanged && type != QAccessible::DescriptionChanged)
        return;
    Told &of = heard()[event->object()->objectName()];
    of.texts.append(event->accessibleInterface()->text(
        type == QAccessible::NameChanged ? QAccessible::Name : QAccessible::Description));
    of.at.append(std::chrono::steady_clock::now());
}

} // namespace

// The window on its own, never loaded: its link stays unbound and sends nothing.
class TestWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void windowFrame();
    void controlGeometry_data();
    void controlGeometry();
    void startTexts();
    void textsFitTheirControls();
    void drawnTextIsPainted();
    void resizingMovesNothing();
    void focusOpensOnReset();
    void resetByKey_data();
    void resetByKey();
    void everyKeystrokeAppliesTheWait();
    void drawnLineShowsTheIntervalInUse_data();
    void drawnLineShowsTheIntervalInUse();
    void resetKeepsLabelsAndZeroesFigures();
    void screenReaderTellsFiguresApart_data();
    void screenReaderTellsFiguresApart();

private:
    template<typename T = QLabel> T *control(const char *name) { return ui->control<T>(name); }
    void feedRunTime(quint32 ms) { window->Sock_DataArrival(timerReply(ms)); }
    // Both replies of a cycle `cycleMs` long: a run time and a cycle time.
    void completeCycle(quint32 runMs, int cycleMs)
    {
        now += std::chrono::milliseconds(cycleMs);
        ui->replies(runMs);
    }
    QString shown(const char *label) { return ui->shown(label); }
    // The band above the frames, as painted afresh.
    QImage band()
    {
        return window->grab({0, 0, window->width(), control<QGroupBox>("Frame1")->y()}).toImage();
    }
    QString spokenDescription()
    {
        return QAccessible::queryAccessibleInterface(window)->text(QAccessible::Description);
    }

    std::chrono::nanoseconds now {};
    std::unique_ptr<WindowFixture> ui;
    formVantrel *window = nullptr;
};

void TestWindow::init()
{
    ui = std::make_unique<WindowFixture>([this] { return now; });
    window = &ui->window;
}

void TestWindow::cleanup()
{
    ui.reset();
    heard().clear();
    QLocale::setDefault(QLocale::system());
}

void TestWindow::windowFrame()
{
    QCOMPARE(window->windowTitle(), QStringLiteral("Vantrel SPEED TEST"));
    QCOMPARE(window->size(), QSize(313, 167));
    const QList<QSize> sizes = window->windowIcon().availableSizes();
    QVERIFY2(sizes.contains(QSize(32, 32)) && sizes.contains(QSize(16, 16)),
             "the icon needs both a 32 and a 16 pixel image");
    const QImage big = window->windowIcon().pixmap(32, 32).toImage();
    QCOMPARE(big.pixelColor(0, 0), QColor(Qt::black));
}

void TestWindow::controlGeometry_data()
{
    QTest::addColumn<QString>("parentName");
    QTest::addColumn<QRect>("geometry");
    // Rows named by the control. Twips divided by 15, rounded to the nearest pixel.
    const std::tuple<const char *, const char *, QRect> controls[] = {
        {"cmdReset", "formVantrel", {30, 144, 47, 17}},
        {"Frame1", "formVantrel", {110, 87, 97, 63}},
        {"Frame2", "formVantrel", {213, 87, 97, 63}},
        {"Frame3", "formVantrel", {7, 87, 97, 49}},
        {"txtWaitTime", "Frame3", {8, 24, 81, 19}},
        {"lblRunTime", "Frame1", {7, 24, 81, 13}},
        {"lblRunTimeAvg", "Frame1", {7, 43, 81, 13}},
        {"lblCycleTime", "Frame2", {7, 24, 81, 13}},
        {"lblCycleTimeAvg", "Frame2", {7, 43, 81, 13}},
    };
    for (const auto &[name, parent, geometry] : controls)
        QTest::newRow(name) << QString::fromLatin1(parent) << geometry;
}

void TestWindow::controlGeometry()
{
    QFETCH(QString, parentName);
    QFETCH(QRect, geometry);
    const QWidget *widget = window->findChild<QWidget *>(QTest::currentDataTag());
    QVERIFY(widget);
    QCOMPARE(widget->parentWidget()->objectName(), parentName);
    QCOMPARE(widget->geometry(), geometry);
}

void TestWindow::startTexts()
{
    QCOMPARE(control<QPushButton>("cmdReset")->text(), QStringLiteral("Reset"));
    QCOMPARE(control<QGroupBox>("Frame1")->title(), QStringLiteral("Run Time (mS)"));
    QCOMPARE(control<QGroupBox>("Frame2")->title(), QStringLiteral("Cycle Time (mS)"));
    QCOMPARE(control<QGroupBox>("Frame3")->title(), QStringLiteral("Wait (mS)"));
    const auto *wait = control<QLineEdit>("txtWaitTime");
    QCOMPARE(wait->text(), QStringLiteral("100"));
    QCOMPARE(wait->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
    for (const char *name : {"lblRunTime", "lblRunTimeAvg", "lblCycleTime", "lblCycleTimeAvg"}) {
        const auto *label = control<QLabel>(name);
        QCOMPARE(label->text(), QStringLiteral("???"));
        QCOMPARE(label->alignment(), Qt::AlignCenter);
    }
    QCOMPARE(control<QLabel>("lblRunTime")->toolTip(),
             QStringLiteral("Experiment run time from Rabbit"));
    QCOMPARE(control<QLabel>("lblRunTimeAvg")->toolTip(),
             QStringLiteral("Average experiment run time from Rabbit"));
}

void TestWindow::textsFitTheirControls()
{
    // The widest texts each control will hold: ten-digit figures, a wait of
    // five digits, the longest frame caption and the drawn line.
    const QFontMetrics metrics(window->font());
    for (const char *name : {"lblRunTime", "lblRunTimeAvg", "lblCycleTime", "lblCycleTimeAvg"}) {
        const QLabel *label = control<QLabel>(name);
        QVERIFY(metrics.horizontalAdvance(QStringLiteral("4294967295")) <= label->width());
        QVERIFY(metrics.height() <= label->height());
    }
    // What the style leaves of the wait box and of Reset for their texts: its
    // padding differs between styles (windows11 pads the most).
    qInfo("style: %s", qPrintable(window->style()->name()));
    const QLineEdit *wait = control<QLineEdit>("txtWaitTime");
    QStyleOptionFrame box;
    box.initFrom(wait);
    box.lineWidth = wait->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &box, wait);
    const QRect waitText = wait->style()->subElementRect(QStyle::SE_LineEditContents, &box, wait);
    QVERIFY(metrics.horizontalAdvance(QString::number(maxWaitMs)) < waitText.width() - 4);
    QVERIFY(metrics.height() <= waitText.height());
    for (const char *name : {"Frame1", "Frame2", "Frame3"}) {
        // Where the style puts the caption, which differs by platform.
        const QGroupBox *frame = control<QGroupBox>(name);
        QStyleOptionGroupBox option;
        option.initFrom(frame);
        option.text = frame->title();
        option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
        const QRect caption = frame->style()->subControlRect(QStyle::CC_GroupBox, &option,
                                                             QStyle::SC_GroupBoxLabel, frame);
        QVERIFY2(caption.left() >= 0 && caption.right() < frame->width(), name);
        QVERIFY2(metrics.horizontalAdvance(frame->title()) <= caption.width(), name);
    }
    const QPushButton *reset = control<QPushButton>("cmdReset");
    QStyleOptionButton button;
    button.initFrom(reset);
    button.text = reset->text();
    const QRect resetText
        = reset->style()->subElementRect(QStyle::SE_PushButtonContents, &button, reset);
    // Its height holds no more than the label's: the style centres the text
    // over the padding, which in a button 17 pixels high is more than it has.
    QVERIFY(metrics.horizontalAdvance(reset->text()) < resetText.width());
    QVERIFY(metrics.horizontalAdvance(drawnLines(maxWaitMs).at(0)) < window->width());
    QVERIFY(2 * metrics.lineSpacing() < control<QGroupBox>("Frame1")->y());
}

void TestWindow::drawnTextIsPainted()
{
    window->txtWaitTime_Change(); // as start-up does, before the window shows
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // What the screen holds: grab() would paint afresh whatever is stale.
    const QRect area(0, 0, window->width(), control<QGroupBox>("Frame1")->y());
    const auto onScreen
        = [&] { return window->screen()->grabWindow(window->winId()).toImage().copy(area); };
    QTRY_VERIFY(showsLines(*window, onScreen(), drawnLines(100)));
    // A new wait redraws the line on screen, not only in the next full paint.
    control<QLineEdit>("txtWaitTime")->setText(QString::number(maxWaitMs));
    QTRY_VERIFY(showsLines(*window, onScreen(), drawnLines(maxWaitMs)));
}

void TestWindow::resizingMovesNothing()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QList<QRect> before;
    const QList<QWidget *> children = window->findChildren<QWidget *>();
    for (const QWidget *child : children)
        before.append(child->geometry());
    window->resize(640, 480);
    QTest::qWait(20);
    QCOMPARE(window->size(), QSize(640, 480));
    for (qsizetype i = 0; i < children.size(); ++i)
        QCOMPARE(children[i]->geometry(), before[i]);
}

void TestWindow::focusOpensOnReset()
{
    window->show();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    QCOMPARE(QApplication::focusWidget(), control<QPushButton>("cmdReset"));
    // Tab goes on to the wait box: labels and frames take no focus.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), control<QLineEdit>("txtWaitTime"));
}

void TestWindow::resetByKey_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("Return") << int(Qt::Key_Return);
    QTest::newRow("Enter on the keypad") << int(Qt::Key_Enter);
    QTest::newRow("Space") << int(Qt::Key_Space);
}

void TestWindow::resetByKey()
{
    QFETCH(int, key);
    window->show();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    feedRunTime(100);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
    feedRunTime(300);
    QCOMPARE(shown("lblRunTimeAvg"), QStringLiteral("300")); // 200 without the reset
}

void TestWindow::everyKeystrokeAppliesTheWait()
{
    auto *wait = control<QLineEdit>("txtWaitTime");
    completeCycle(1, 0); // the first run step starts the cycle clock
    wait->clear();
    QCOMPARE(spokenDescription(), drawnLines(0).join('\n'));
    // Each value differs from those before it, so an average that is the
    // value itself shows both figures were zeroed by the keystroke before.
    int cycle = 0;
    for (const auto &[key, interval] : {std::pair {'2', 2}, {'5', 25}, {'0', 250}}) {
        ++cycle;
        completeCycle(10 * cycle, 100 * cycle);
        QCOMPARE(shown("lblRunTimeAvg"), QString::number(10 * cycle));
        QCOMPARE(shown("lblCycleTimeAvg"), QString::number(100 * cycle));
        QTest::keyClick(wait, key);
        QCOMPARE(spokenDescription(), drawnLines(interval).join('\n'));
        QCOMPARE(shown("lblRunTime"), QString::number(10 * cycle)); // shown stays
    }
    completeCycle(7, 9);
    QCOMPARE(shown("lblRunTimeAvg"), QStringLiteral("7"));
    QCOMPARE(shown("lblCycleTimeAvg"), QStringLiteral("9"));
}

void TestWindow::drawnLineShowsTheIntervalInUse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("firstLine");
    QTest::newRow("design") << "100"
                            << "Runs for 100mS then requests counters and timer.";
    QTest::newRow("empty") << ""
                           << "Runs for 0mS then requests counters and timer.";
    QTest::newRow("letters") << "abc"
                             << "Runs for 0mS then requests counters and timer.";
    QTest::newRow("too large")
        << "99999"
        << QStringLiteral("Runs for %1mS then requests counters and timer.").arg(maxWaitMs);
    QTest::newRow("negative") << "-5"
                              << "Runs for 0mS then requests counters and timer.";
}

void TestWindow::drawnLineShowsTheIntervalInUse()
{
    QFETCH(QString, text);
    QFETCH(QString, firstLine);
    auto *wait = control<QLineEdit>("txtWaitTime");
    wait->setText(QStringLiteral("1"));
    wait->setText(text);
    // Painted and read out alike.
    const QStringList lines = {firstLine, secondLine};
    QVERIFY(showsLines(*window, band(), lines));
    QCOMPARE(spokenDescription(), lines.join('\n'));
}

void TestWindow::resetKeepsLabelsAndZeroesFigures()
{
    completeCycle(100, 0); // the first run step starts the cycle clock
    completeCycle(200, 30);
    // The next cycle's counters and half its timer reply outlive the reset.
    window->Sock_DataArrival(countersReply() + timerReply(40).left(3));
    QCOMPARE(shown("lblRunTimeAvg"), QStringLiteral("150"));
    control<QPushButton>("cmdReset")->click();
    QCOMPARE(spokenDescription(), drawnLines(100).join('\n'));
    QCOMPARE(shown("lblRunTime"), QStringLiteral("200"));
    QCOMPARE(shown("lblRunTimeAvg"), QStringLiteral("150"));
    QCOMPARE(shown("lblCycleTime"), QStringLiteral("30"));
    // The first values after a reset are also their averages; with the rest
    // of the timer reply the cycle's replies are complete.
    now += std::chrono::milliseconds(50);
    window->Sock_DataArrival(timerReply(40).mid(3));
    QCOMPARE(shown("lblRunTime"), QStringLiteral("40"));
    QCOMPARE(shown("lblRunTimeAvg"), QStringLiteral("40"));
    QCOMPARE(shown("lblCycleTimeAvg"), QStringLiteral("50"));
}

void TestWindow::screenReaderTellsFiguresApart_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("name"); // %1: the digits shown
    QTest::addColumn<QString>("description");
    // Where digits are grouped, figures of four digits and more must still
    // show and be read as plain digits.
    QTest::addColumn<QLocale>("locale");
    const QLocale german(QLocale::German, QLocale::Germany);
    const QLocale american(QLocale::English, QLocale::UnitedStates);
    QTest::newRow("latest run time") << "lblRunTime"
                                     << "Latest run time: %1 mS"
                                     << "Experiment run time from Rabbit" << german;
    QTest::newRow("average run time") << "lblRunTimeAvg"
                                      << "Average run time: %1 mS"
                                      << "Average experiment run time from Rabbit" << american;
    QTest::newRow("latest cycle time")
        << "lblCycleTime"
        << "Latest cycle time: %1 mS"
        << "Cycle time measured here, from one run request to the next" << german;
    QTest::newRow("average cycle time") << "lblCycleTimeAvg"
                                        << "Average cycle time: %1 mS"
                                        << "Average cycle time measured here" << american;
}

void TestWindow::screenReaderTellsFiguresApart()
{
    QFETCH(QString, label);
    QFETCH(QString, name);
    QFETCH(QString, description);
    QFETCH(QLocale, locale);
    QLocale::setDefault(locale);
    // A reader is told of changes only once it has asked the window for its
    // interface, which a test can do as a reader does on Windows only (not
    // offscreen): there what it is told is checked as well.
#ifdef Q_OS_WIN
    constexpr LPARAM uiaRootObjectId = -25;
    SendMessageW(HWND(window->winId()), WM_GETOBJECT, 0, uiaRootObjectId);
#endif
    const bool told = QAccessible::isActive();
    const QAccessible::UpdateHandler before = QAccessible::installUpdateHandler(hear);
    const auto restore = qScopeGuard([&] { QAccessible::installUpdateHandler(before); });
    auto *shown = control(label.toLatin1());
    QAccessibleInterface *figure = QAccessible::queryAccessibleInterface(shown);
    QCOMPARE(figure->text(QAccessible::Name), name.section(':', 0, 0) + ": not measured yet");
    QCOMPARE(figure->text(QAccessible::Description), description);

    // Three cycles in a burst (two run steps measure one cycle): shown and
    // read in plain digits, and a reader told once, of the last value.
    for (int cycle = 0; cycle < 3; ++cycle)
        completeCycle(1000 + cycle, 1000 + cycle);
    bool digits = false;
    QVERIFY(shown->text().toUInt(&digits) >= 1000 && digits);
    QCOMPARE(figure->text(QAccessible::Name), name.arg(shown->text()));
    QCOMPARE(figure->text(QAccessible::Value), shown->text());
    if (told) {
        QTRY_COMPARE(heard().value(label).texts, QStringList {name.arg(shown->text())});
        // The next value is told too, a second after the last at the soonest.
        completeCycle(2345, 2345);
        QTRY_COMPARE(heard().value(label).texts.size(), 2);
        const Told figureTold = heard().value(label);
        QCOMPARE(figureTold.texts.last(), name.arg(shown->text()));
        QVERIFY(figureTold.at[1] - figureTold.at[0] > std::chrono::milliseconds(900));
    } else {
        qInfo("no reader can ask here: what a reader is told goes unchecked");
    }

    // Reset keeps the figures shown, and so what is read.
    control<QPushButton>("cmdReset")->click();
    QCOMPARE(figure->text(QAccessible::Name), name.arg(shown->text()));

    // The window's description is the drawn lines, and follows the wait.
    heard().clear();
    control<QLineEdit>("txtWaitTime")->setText(QStringLiteral("250"));
    QCOMPARE(spokenDescription(), drawnLines(250).join('\n'));
    if (told)
        QCOMPARE(heard().value("formVantrel").texts, QStringList {spokenDescription()});
}

QTEST_MAIN(TestWindow)
#include "tst_window.moc"
