/*
 * Windows form of isTerminal, checking the stream's descriptor through the C runtime.
 */
#include "Terminal.h"

#include <io.h>

bool isTerminal(std::FILE *stream)
{
    // _isatty reports a character device with some nonzero value, not always 1, so the result is
    // compared with zero.
    return ::_isatty(::_fileno(stream)) != 0;
}
