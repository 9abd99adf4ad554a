// The collector's report lines: built in a buffer of fixed size, by printf
// or, where a signal handler builds them, from texts and numbers alone, and
// written to standard error in one write.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string_view>

// Room for any number a report line holds.
inline constexpr std::size_t NUMBER_TEXT = sizeof "-9223372036854775808" - 1;

// Report lines not yet written.  What does not fit into size is cut.
struct report {
	char *text;
	std::size_t size;
	std::size_t len;
};

// Adds a line formatted as by printf.
template <typename... Args>
void add_line(report *r, const char *format, Args... args)
{
	int n = snprintf(r->text + r->len, r->size - r->len, format, args...);
	if (n > 0)
		r->len += std::min(static_cast<std::size_t>(n), r->size - r->len - 1);
}

void add_line(report *r, const char *text);

// The parts of a line built without standard I/O, which a signal handler
// may call: texts and numbers in decimal.
void put(report *r, std::string_view text);
void put(report *r, const char *text);
void put(report *r, long number);
void put(report *r, int number);

template <typename... Parts> void put_line(report *r, Parts... parts)
{
	(put(r, parts), ...);
}

// Writes the lines to standard error, the rest again after a short write,
// and empties the buffer; a write that fails loses them.
void flush_lines(report *r);

// An error's text, without translation, which a signal handler may take.
[[nodiscard]] const char *error_text(int error);
