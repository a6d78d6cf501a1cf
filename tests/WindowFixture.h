#pragma once

#include "LoopbackInstrument.h"
#include "Protocol.h"
#include "formVantrel.h"

#include <QLabel>
#include <QLineEdit>

using Protocol::countersReply;
using Protocol::timerReply;

// A window as the tests meet it: its controls found by name, the text they
// show, a wait typed into its box and the instrument's replies fed in.
class WindowFixture
{
public:
    // Never loaded unless the test loads it; offline, its link sends nothing.
    explicit WindowFixture(MonotonicClock clock = steadyNow,
                           const InstrumentEndpoint &endpoint = offlineEndpoint())
        : window(endpoint, std::move(clock))
    { }

    template<typename T = QLabel> T *control(const char *name) const
    {
        return window.findChild<T *>(QString::fromLatin1(name));
    }
    QString shown(const char *label) const { return control(label)->text(); }
    void setWait(const QString &text) { control<QLineEdit>("txtWaitTime")->setText(text); }
    bool load() { return window.Form_Load().status == StartupResult::Status::Running; }
    // One cycle's replies in one datagram.
    void replies(quint32 runTimeMs)
    {
        window.Sock_DataArrival(timerReply(runTimeMs) + countersReply());
    }

    formVantrel window;
};

// A window with `wait` in its box, on a loopback instrument.
class LiveWindow
{
public:
    explicit LiveWindow(const QString &wait = QStringLiteral("100"))
        : ui(steadyNow, instrument.endpoint())
    {
        ui.setWait(wait);
    }

    // True once the window runs and its "X" has come.
    bool load() { return ui.load() && instrument.waitFor(1); }
    // To the port the window sends from.
    void answer(const QByteArray &payload)
    {
        instrument.sendTo(instrument.received.first().senderPort, payload);
    }

    LoopbackInstrument instrument;
    WindowFixture ui;
};
