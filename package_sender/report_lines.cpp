// The collector's report lines, built in a fixed buffer and written in one
// write.
#include "report_lines.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <unistd.h>

void add_line(report *r, const char *text)
{
	add_line(r, "%s", text);
}

void put(report *r, std::string_view text)
{
	const std::size_t n = std::min(text.size(), r->size - r->len);
	memcpy(r->text + r->len, text.data(), n);
	r->len += n;
}

void put(report *r, const char *text)
{
	put(r, std::string_view(text));
}

void put(report *r, long number)
{
	std::array<char, NUMBER_TEXT> digits;
	std::size_t i = digits.size();
	// Negative digits, so that the most negative number has its own.
	long rest = number < 0 ? number : -number;
	do {
		digits[--i] = static_cast<char>('0' - rest % 10);
		rest /= 10;
	} while (rest != 0);
	if (number < 0)
		put(r, "-");
	put(r, std::string_view(digits.data() + i, digits.size() - i));
}

void put(report *r, int number)
{
	put(r, static_cast<long>(number));
}

void flush_lines(report *r)
{
	const char *p = r->text;
	while (r->len > 0) {
		ssize_t n = write(STDERR_FILENO, p, r->len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		p += n;
		r->len -= static_cast<std::size_t>(n);
	}
	r->len = 0;
}

const char *error_text(int error)
{
	const char *text = strerrordesc_np(error);
	return text != nullptr ? text : "Unknown error";
}
