#include "InstrumentEndpoint.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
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
    if (!endStartedProcessesWithThisOne(error))
        return false;
    auto *sim = new QProcess(owner);
    sim->setProgram(QDir(QCoreApplication::applicationDirPath()).filePath("vantrel-sim.exe"));
    // Run times that vary, so the figures on screen move as a real one's do.
    sim->setArguments({"--address", endpoint.instrumentAddress, "--port",
                       QString::number(endpoint.ports.remotePort), "--run-time", "20-60", "--delay",
                       "2"});
    sim->setStandardInputFile(QProcess::nullDevice());
    sim->setStandardOutputFile(QProcess::nullDevice());
    sim->setReadChannel(QProcess::StandardError);
    sim->start();

    // A request sent before it listens would go unanswered and stop the
    // cycle for good: wait for the line that says it does.
    const QDeadlineTimer deadline(10000);
    QByteArray said;
    while (!said.contains('\n') && sim->waitForReadyRead(int(deadline.remainingTime())))
        said += sim->readAllStandardError();
    if (said.contains("listening")) {
        sim->closeReadChannel(QProcess::StandardError);
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, sim, [sim] {
            sim->kill();
            sim->waitForFinished(5000);
        });
        return true;
    }
    error = QStringLiteral("the simulated instrument %1 did not start: %2")
                .arg(sim->program(),
                     said.trimmed().isEmpty() ? sim->errorString()
                                              : QString::fromLocal8Bit(said.trimmed()));
    sim->kill();
    sim->waitForFinished(5000);
    return false;
}
