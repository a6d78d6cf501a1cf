#pragma once

#include <cstdio>

// Whether `stream` is shown on a terminal, rather than written to a file or
// a pipe.
bool isTerminal(std::FILE *stream);
