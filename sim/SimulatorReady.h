#pragma once

// How vantrel-sim tells whoever started it that it listens: one line on
// standard error, "vantrel-sim: listening on ADDRESS port PORT". A request
// sent before then would go unanswered and stop the cycle for good, so a
// starter waits for that word, up to the deadline, and otherwise gives up.
// tools/privnet.py holds the same two for the Python starters.
namespace SimulatorReady {

inline constexpr char word[] = "listening";
inline constexpr int deadlineMs = 10000;

} // namespace SimulatorReady
