// Parsing and formatting of CPU frequency readings.
#include "freq.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

bool parse_khz(const char *line, long *khz)
{
	const char *p = line;
	while (isspace(static_cast<unsigned char>(*p)))
		p++;
	if (*p == '+' || *p == '-')
		p++;
	// Checked before strtol, which would give 0 for "abc" too; on failure *khz is left as it was.
	if (!isdigit(static_cast<unsigned char>(*p)))
		return false;
	*khz = strtol(line, nullptr, 10);
	return true;
}

int format_ghz(long khz, char *out, std::size_t size)
{
	float ghz = static_cast<float>(khz) / 1000000.0F;
	// A count of size or more means that the text was cut.
	return snprintf(out, size, "%.3f", static_cast<double>(ghz));
}
