#include "InstrumentEndpoint.h"
#include "SimulatorReady.h"
#include "demo_simulator.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>

#include <windows.h>

namespace {

// Puts this process, and so everything it starts from now on, into a job
// whose processes are all ended when its last handle closes. Only this
// process holds one, and Windows closes it however the process ends, even
// when it is killed: nothing the demo started outlives it.
bool endStartedProcessesWithThisOne(QString &error)
{
    const HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job
        && ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)
        && ::AssignProcessToJobObject(job, ::GetCurrentProcess()))
        return true; // the handle stays open for as long as the process runs
    error = QStringLiteral("cannot tie the simulated instrument to the demo (error %1)")
                .arg(::GetLastError());
    if (job)
        ::CloseHandle(job);
    return false;
}

} // namespace

bool startOwnInstrument(const InstrumentEndpoint &endpoint, QObject *owner, QString &error)
{
    const QString program
        = QDir(QCoreApplication::applicationDirPath()).filePath("vantrel-sim.exe");
    if (!QFileInfo::exists(program)) {
        error = QStringLiteral("its simulated instrument, %1, is missing")
                    .arg(QDir::toNativeSeparators(program));
        return false;
    }
    if (!endStartedProcessesWithThisOne(error))
        return false;
    auto *sim = new QProcess(owner);
    sim->setProgram(program);
    // Its other options (run times that vary, so that the figures move as a
    // real one's do) are set where the demo is built.
    sim->setArguments(
        QStringList {"--address", endpoint.instrumentAddress, "--port",
                     QString::number(endpoint.ports.remotePort)}
        + QString::fromLatin1(VANTREL_DEMO_SIM_OPTIONS).split(u';', Qt::SkipEmptyParts));
    sim->setStandardInputFile(QProcess::nullDevice());
    sim->setStandardOutputFile(QProcess::nullDevice());
    sim->setReadChannel(QProcess::StandardError);
    sim->start();

    // "X" sent before it listens would go unanswered and stop the cycle for
    // good: wait for the line that says it does.
    const QDeadlineTimer deadline(SimulatorReady::deadlineMs);
    QByteArray said;
    while (!said.contains('\n') && sim->waitForReadyRead(int(deadline.remainingTime())))
        said += sim->readAllStandardError();
    if (said.contains(SimulatorReady::word)) {
        sim->closeReadChannel(QProcess::StandardError);
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, sim, [sim] {
            sim->kill();
            sim->waitForFinished(5000);
        });
        return true;
    }
    // Ended, it may not have been seen to: its last words are read once it is.
    sim->waitForFinished(int(deadline.remainingTime()));
    said += sim->readAllStandardError();
    // Its own line names the cause, such as its port taken by another program.
    const QString line
        = QString::fromLocal8Bit(said.trimmed()).remove(QLatin1String("vantrel-sim: "));
    if (sim->error() == QProcess::FailedToStart)
        error = QStringLiteral("its simulated instrument, %1, could not be started: %2")
                    .arg(QDir::toNativeSeparators(program), sim->errorString());
    else if (sim->state() != QProcess::NotRunning)
        error = QStringLiteral("its simulated instrument did not say it was %1 within %2 s")
                    .arg(QLatin1String(SimulatorReady::word))
                    .arg(SimulatorReady::deadlineMs / 1000);
    else if (!line.isEmpty())
        error = QStringLiteral("its simulated instrument did not start: %1").arg(line);
    else
        error = QStringLiteral("its simulated instrument ended before it listened (exit code %1)")
                    .arg(sim->exitCode());
    sim->kill();
    sim->waitForFinished(5000);
    return false;
}

// Started from the Start menu, the demo has no console: its standard error
// goes nowhere a person looks.
void showStartupFailure(const QString &failure)
{
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Vantrel Speed Test Demo"),
                    QStringLiteral("The demo cannot start: %1.").arg(failure), QMessageBox::Ok);
    box.setObjectName(QStringLiteral("startupFailure"));
    box.exec();
}
