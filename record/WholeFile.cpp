/*
 * Probes whether a path takes a whole-file write by opening a QSaveFile and cancelling it.
 */
#include "WholeFile.h"

#include <QSaveFile>

bool canWriteWhole(const QString &path, QString &error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        error = file.errorString();
        return false;
    }
    file.cancelWriting();
    return true;
}
