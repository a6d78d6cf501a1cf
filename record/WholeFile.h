#pragma once

#include <QString>

// Whether a file written whole (a temporary file renamed over `path`, as the
// plot, the JSON record and the metrics are) can be written there: tried,
// and given up, so that nothing is left behind. The reason where it cannot.
bool canWriteWhole(const QString &path, QString &error);
