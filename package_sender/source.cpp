// Reading value messages from source FIFOs.
#include "source.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

static_assert(HELD_SIZE == MAX_VALUE + 1,
              "an unfinished message is held while it may still be a whole "
              "value followed by \"\\r\\n\"");

bool is_end(char c)
{
	return c == '\0' || c == '\n';
}

// True once unfinished text is longer than a value, whatever follows: a
// last "\r" may still turn out to be part of a line end.
bool is_overlong(std::string_view tail)
{
	std::size_t text = tail.size();
	if (text > 0 && tail.back() == '\r')
		text--;
	return text > MAX_VALUE;
}

std::size_t put_value(std::span<char, VALUE_SIZE> value, std::string_view text)
{
	std::size_t n = std::min(text.size(), MAX_VALUE);
	memcpy(value.data(), text.data(), n);
	value[n] = '\0';
	return n;
}

// Opens the FIFO again before closing the old end, so that what a writer
// puts into the pipe in between stays in it.
void reopen_pipe(source *src)
{
	printf("Pipe '%s' closed by writer. Reopening...\n", src->path);
	int old_fd = src->fd;
	src->fd = open(src->path, O_RDONLY);
	if (src->fd == -1)
		perror("Reopen pipe");
	close(old_fd);
}

} // namespace

framed take_newest(source *src, std::span<char, SCRATCH_SIZE> scratch,
                   std::size_t got)
{
	char *start = scratch.data() + HELD_SIZE - src->held_len;
	memcpy(start, src->held.data(), src->held_len);
	const std::string_view data(start, src->held_len + got);

	framed f = {{}, 0};
	std::size_t i = 0;
	if (src->discarding) {
		while (i < data.size() && !is_end(data[i]))
			i++;
		if (i == data.size()) {
			src->held_len = 0;
			return f;
		}
		i++;
		src->discarding = false;
	}
	// One pass over the bytes; only the newest message's bounds are kept.
	std::size_t begin = i;
	std::size_t newest_begin = 0;
	std::size_t newest_len = 0;
	for (; i < data.size(); i++) {
		// Most bytes are inside a message: two plain tests, the cheapest
		// form of this loop (it runs over every byte a read drains).
		const char c = data[i];
		if (c != '\0' && c != '\n') [[likely]]
			continue;
		std::size_t text = i - begin;
		if (c == '\n' && text > 0 && data[i - 1] == '\r')
			text--;
		if (text > 0) {
			newest_begin = begin;
			newest_len = text;
			f.count++;
		}
		begin = i + 1;
	}
	if (f.count > 0)
		f.newest = {data.data() + newest_begin, std::min(newest_len, MAX_VALUE)};

	const std::string_view tail(data.data() + begin, data.size() - begin);
	if (is_overlong(tail)) {
		f.newest = {tail.data(), MAX_VALUE};
		f.count++;
		src->discarding = true;
		src->held_len = 0;
	} else {
		memcpy(src->held.data(), tail.data(), tail.size());
		src->held_len = tail.size();
	}
	return f;
}

std::string_view take_tail(source *src)
{
	std::string_view tail(src->held.data(), src->held_len);
	src->held_len = 0;
	src->discarding = false;
	return tail;
}

ssize_t read_pipe(source *src, std::span<char, SCRATCH_SIZE> scratch,
                  std::span<char, VALUE_SIZE> value, int *dropped)
{
	*dropped = 0;
	for (;;) {
		ssize_t got = read(src->fd, scratch.data() + HELD_SIZE, DRAIN_SIZE);
		if (got > 0) {
			framed f = take_newest(src, scratch, static_cast<std::size_t>(got));
			if (f.count == 0)
				continue;
			*dropped = f.count - 1;
			return static_cast<ssize_t>(put_value(value, f.newest));
		}
		if (got < 0) {
			if (errno == EINTR)
				continue;
			perror("read pipe");
			return -1;
		}
		std::size_t n = put_value(value, take_tail(src));
		reopen_pipe(src);
		return static_cast<ssize_t>(n);
	}
}
