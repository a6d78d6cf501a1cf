// vantrel-record: the measurement cycle with no window, every cycle kept.
#include "Realtime.h"
#include "Recorder.h"
#include "StopRequest.h"

#include <QGuiApplication>
#include <QPointer>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// The command line before Qt has read it, for what decides the kind of
// application; the run itself reads the arguments as Qt gives them.
QStringList commandLine(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

// Standard error holds the recorder's own lines: Qt's warnings, such as a
// session's missing runtime folder when the plot's fonts are found, are not
// for the recorder's user. Its critical and fatal messages are.
void onQtMessage(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "vantrel-record: Qt: %s\n", qUtf8Printable(message));
}

} // namespace

int main(int argc, char *argv[])
{
    qInstallMessageHandler(onQtMessage);
    // Only the plot needs fonts and so a QGuiApplication, which asks the
    // session for things a run from cron or a container does not have.
    std::unique_ptr<QCoreApplication> app;
    if (parseRecordOptions(commandLine(argc, argv)).drawsPlot()) {
#ifndef Q_OS_WIN
        // The plot goes into a file: no display is needed, nor asked for.
        qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
        app = std::make_unique<QGuiApplication>(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication::setApplicationName(QStringLiteral("vantrel-record"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VANTREL_VERSION));

    const ParsedCommandLine command = parseRecordOptions(QCoreApplication::arguments());
    if (!command.options) {
        if (command.status == 0)
            std::fputs(qUtf8Printable(command.message), stdout);
        else
            std::fprintf(stderr, "vantrel-record: %s\n", qUtf8Printable(command.message));
        return command.status;
    }

    Recorder recorder(*command.options);
    QString why;
    if (!callOnStopRequest(
            &recorder, [&recorder] { recorder.stop(); }, why)) {
        std::fprintf(stderr, "vantrel-record: %s\n", qUtf8Printable(why));
        return 1;
    }
    QObject::connect(&recorder, &Recorder::finished, app.get(), &QCoreApplication::exit,
                     Qt::QueuedConnection);
    if (!recorder.start())
        return 1;
    const QPointer<QThread> askingForRealtime = raiseThreadPriority();
    const int status = QCoreApplication::exec();
    // A system bus that stops answering once asked holds Qt's D-Bus thread,
    // and the process's end with it; nothing is left to do that needs either.
    if (askingForRealtime && askingForRealtime->isRunning())
        std::_Exit(status);
    return status;
}
