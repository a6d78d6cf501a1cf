#pragma once

#include <QString>

// How the calling thread is scheduled now, in a few words for a person or a
// label: "round-robin 10", "nice -11", "time-critical", "normal". The
// measuring thread's may change as a run goes on (rtkit answers late; a
// burst too long drops it back), so it is read when it is shown.
QString threadScheduling();
