#pragma once

// The longest wait between "XR" and the request, in milliseconds: the most
// the cycle's timer takes.
inline constexpr int maxWaitMs = 65535;
