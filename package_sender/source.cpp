// Reading value messages from source FIFOs.
#include "source.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::size_t NOT_FOUND = static_cast<std::size_t>(-1);

std::size_t find_end(const char *bytes, std::size_t len)
{
	for (std::size_t i = 0; i < len; i++)
		if (bytes[i] == '\0' || bytes[i] == '\n')
			return i;
	return NOT_FOUND;
}

void consume(pending *p, std::size_t n)
{
	memmove(p->bytes, p->bytes + n, p->len - n);
	p->len -= n;
}

std::size_t copy_value(const pending *p, std::size_t text, char *value,
                       std::size_t value_size)
{
	text = std::min(text, value_size - 1);
	memcpy(value, p->bytes, text);
	value[text] = '\0';
	return text;
}

void reopen_pipe(int *slot, const char *path)
{
	printf("Pipe '%s' closed by writer. Reopening...\n", path);
	close(*slot);
	*slot = open(path, O_RDONLY);
	if (*slot == -1)
		perror("Reopen pipe");
}

} // namespace

std::size_t take_message(pending *p, char *value, std::size_t value_size)
{
	const std::size_t max_text = value_size - 1;
	// A message of max_text bytes is known complete once its "\r\n" is seen.
	const std::size_t window = max_text + 2;

	for (;;) {
		if (p->discarding) {
			std::size_t end = find_end(p->bytes, p->len);
			if (end == NOT_FOUND) {
				p->len = 0;
				return 0;
			}
			consume(p, end + 1);
			p->discarding = false;
			continue;
		}

		std::size_t end = find_end(p->bytes, std::min(p->len, window));
		if (end == NOT_FOUND) {
			if (p->len < window)
				return 0;
			std::size_t n = copy_value(p, max_text, value, value_size);
			consume(p, window);
			p->discarding = true;
			return n;
		}

		std::size_t text = end;
		if (p->bytes[end] == '\n' && text > 0 && p->bytes[text - 1] == '\r')
			text--;
		std::size_t n = copy_value(p, text, value, value_size);
		consume(p, end + 1);
		if (n > 0)
			return n;
	}
}

std::size_t take_rest(pending *p, char *value, std::size_t value_size)
{
	std::size_t n = 0;
	if (!p->discarding)
		n = copy_value(p, p->len, value, value_size);
	p->len = 0;
	p->discarding = false;
	return n;
}

ssize_t read_pipe(int *slot, pending *p, char *buf, std::size_t len,
                  const char *path)
{
	memset(buf, 0, len);
	// What p holds is framed for values of up to VALUE_SIZE - 1 bytes.
	const std::size_t size = std::min(len, VALUE_SIZE);
	for (;;) {
		std::size_t n = take_message(p, buf, size);
		if (n > 0)
			return static_cast<ssize_t>(n);

		std::size_t room = std::min(size - 1, sizeof p->bytes - p->len);
		ssize_t got = read(*slot, p->bytes + p->len, room);
		if (got > 0) {
			p->len += static_cast<std::size_t>(got);
			continue;
		}
		if (got < 0) {
			if (errno == EINTR)
				continue;
			perror("read pipe");
			return -1;
		}

		n = take_rest(p, buf, size);
		reopen_pipe(slot, path);
		return static_cast<ssize_t>(n);
	}
}
