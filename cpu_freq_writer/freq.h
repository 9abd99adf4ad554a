// The CPU frequency reading: kHz text in, GHz text out.
#pragma once

#include <cstddef>

// Parses line as atol does (leading white space, an optional sign, then
// digits up to the first other character).  Returns false when there is
// no digit, so that a line which is not a number is not taken as 0.
[[nodiscard]] bool parse_khz(const char *line, long *khz);

// Formats khz as GHz with three decimals ("%.3f").  The division is done in
// single precision: 4000500 kHz gives "4.001".  Returns snprintf's count.
int format_ghz(long khz, char *out, std::size_t size);
