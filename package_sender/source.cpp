// Reading value messages from source FIFOs.
#include "source.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "signals.h"

namespace {

static_assert(HELD_SIZE == MAX_VALUE,
              "an unfinished message is held while it may still be a whole "
              "value");

bool is_end(char c)
{
	return c == '\0' || c == '\n' || c == '\r';
}

std::size_t home_slot(const file_table *t, dev_t dev, ino_t ino)
{
	return (ino * 0x9e3779b97f4a7c15U ^ dev) & (t->size - 1);
}

// Empties slot i, moving up each entry after it that its probe passed i
// for, so that no lookup stops short of it.
void remove_slot(file_table *t, std::size_t i)
{
	const std::size_t mask = t->size - 1;
	for (std::size_t j = (i + 1) & mask; t->slots[j] != 0; j = (j + 1) & mask) {
		const source &s = t->sources[t->slots[j] - 1];
		const std::size_t home = home_slot(t, s.dev, s.ino);
		if (((j - home) & mask) >= ((j - i) & mask)) {
			t->slots[i] = t->slots[j];
			i = j;
		}
	}
	t->slots[i] = 0;
}

// text is at most MAX_VALUE bytes: framing cuts every message to that.
void put_value(source *src, std::string_view text, bool cut)
{
	memcpy(src->value.data(), text.data(), text.size());
	src->value[text.size()] = '\0';
	src->value_len = text.size();
	src->cut = cut;
}

// One read of what the FIFO holds, into scratch's read area.
ssize_t read_some(const source *src, std::span<char, SCRATCH_SIZE> scratch)
{
	begin_blocking_call();
	const ssize_t got = read(src->fd, scratch.data() + HELD_SIZE, DRAIN_SIZE);
	end_blocking_call();
	return got;
}

// An open of the FIFO, which waits for a writer.
int open_fifo(const char *path)
{
	begin_blocking_call();
	const int fd = open(path, O_RDONLY);
	end_blocking_call();
	return fd;
}

// Frames the got bytes a read brought.  Where they end a message, the
// newest becomes the value, and what it passes over (the value taken
// before it included) counts as dropped.  Returns whether they did.
bool take_newer(source *src, std::span<char, SCRATCH_SIZE> scratch,
                std::size_t got)
{
	const framed f = take_newest(src, scratch, got);
	if (f.count == 0)
		return false;
	src->dropped += f.count - 1 + (src->value_len > 0 ? 1 : 0);
	put_value(src, f.newest, f.cut);
	return true;
}

// Whether the FIFO the source has just opened again is no other source's
// file: a link to another's put in its place would split that one's
// messages between the two.  A new file of its own (the FIFO made anew)
// takes its entry.
bool is_own_file(source *src)
{
	file_table *t = src->files;
	struct stat st = {};
	if (t == nullptr || fstat(src->fd, &st) == -1)
		return true;
	const int k = static_cast<int>(src - t->sources);
	const int j = file_source(t, st.st_dev, st.st_ino);
	if (j == k)
		return true;
	if (j == -1) {
		enter_file(t, k, st.st_dev, st.st_ino);
		return true;
	}
	const int first = std::min(j, k);
	const int second = std::max(j, k);
	fprintf(stderr, SAME_FILE_LINE, first, second, t->sources[first].path,
	        t->sources[second].path);
	return false;
}

// Opens the FIFO again before closing the old end, so that what a writer
// puts into the pipe in between stays in it.  With no descriptor to spare
// for that, the old end is closed first.  Another source's file is refused
// as a failed open is.
void reopen_fifo(source *src)
{
	int old_fd = src->fd;
	src->fd = open_fifo(src->path);
	if (src->fd == -1 && errno == EMFILE) {
		close(old_fd);
		old_fd = -1;
		src->fd = open_fifo(src->path);
	}
	if (src->fd == -1) {
		perror("Reopen pipe");
	} else if (!is_own_file(src)) {
		close(src->fd);
		src->fd = -1;
	}
	if (old_fd != -1)
		close(old_fd);
}

} // namespace

framed take_newest(source *src, std::span<char, SCRATCH_SIZE> scratch,
                   std::size_t got)
{
	char *start = scratch.data() + HELD_SIZE - src->held_len;
	memcpy(start, src->held.data(), src->held_len);
	const std::string_view data(start, src->held_len + got);

	framed f = {{}, 0, false};
	std::size_t i = 0;
	if (src->cutting) {
		while (i < data.size() && !is_end(data[i]))
			i++;
		if (i == data.size()) {
			src->held_len = 0;
			return f;
		}
		i++;
		src->cutting = false;
	}
	// One pass over the bytes; only the newest message's bounds are kept.
	std::size_t begin = i;
	std::size_t newest_begin = 0;
	std::size_t newest_len = 0;
	for (; i < data.size(); i++) {
		// Most bytes are inside a message and above every end: one test
		// for them, the cheapest form of this loop (it runs over every byte
		// a read drains).
		const char c = data[i];
		if (static_cast<unsigned char>(c) > '\r' || !is_end(c)) [[likely]]
			continue;
		const std::size_t text = i - begin;
		if (text > 0) {
			newest_begin = begin;
			newest_len = text;
			f.count++;
		}
		begin = i + 1;
	}
	if (f.count > 0) {
		f.newest = {data.data() + newest_begin,
		            std::min(newest_len, MAX_VALUE)};
		f.cut = newest_len > MAX_VALUE;
	}

	const std::string_view tail(data.data() + begin, data.size() - begin);
	if (tail.size() > MAX_VALUE) {
		f.newest = {tail.data(), MAX_VALUE};
		f.count++;
		f.cut = true;
		src->cutting = true;
		src->held_len = 0;
	} else {
		memcpy(src->held.data(), tail.data(), tail.size());
		src->held_len = tail.size();
	}
	return f;
}

std::string_view take_tail(source *src)
{
	const std::size_t len = src->held_len;
	src->held_len = 0;
	src->cutting = false;
	return {src->held.data(), len};
}

int file_source(const file_table *t, dev_t dev, ino_t ino)
{
	const std::size_t mask = t->size - 1;
	for (std::size_t i = home_slot(t, dev, ino); t->slots[i] != 0;
	     i = (i + 1) & mask) {
		const source &s = t->sources[t->slots[i] - 1];
		if (s.dev == dev && s.ino == ino)
			return t->slots[i] - 1;
	}
	return -1;
}

void enter_file(file_table *t, int k, dev_t dev, ino_t ino)
{
	const std::size_t mask = t->size - 1;
	source &s = t->sources[k];
	if (s.filed) {
		std::size_t i = home_slot(t, s.dev, s.ino);
		while (t->slots[i] != k + 1)
			i = (i + 1) & mask;
		remove_slot(t, i);
	}
	s.dev = dev;
	s.ino = ino;
	s.filed = true;
	std::size_t i = home_slot(t, dev, ino);
	while (t->slots[i] != 0)
		i = (i + 1) & mask;
	t->slots[i] = k + 1;
}

ssize_t read_pipe(source *src, std::span<char, SCRATCH_SIZE> scratch)
{
	src->value_len = 0;
	src->dropped = 0;
	src->cut = false;
	src->reopened = false;
	if (src->reopen_due) {
		src->reopen_due = false;
		reopen_fifo(src);
		if (src->fd == -1)
			return 0;
	}
	for (;;) {
		const bool cutting = src->cutting;
		const ssize_t got = read_some(src, scratch);
		if (got > 0) {
			if (take_newer(src, scratch, static_cast<std::size_t>(got)))
				return static_cast<ssize_t>(src->value_len);
			// The rest of an overlong message may never end.
			if (cutting) {
				src->value[0] = '\0';
				return 0;
			}
			continue;
		}
		if (got < 0) {
			if (errno == EINTR)
				continue;
			perror("read pipe");
			return -1;
		}
		printf("Pipe '%s' closed by writer. Reopening...\n", src->path);
		put_value(src, take_tail(src), false);
		if (src->value_len > 0) {
			src->reopen_due = true;
		} else {
			reopen_fifo(src);
			src->reopened = true;
		}
		return static_cast<ssize_t>(src->value_len);
	}
}

bool read_newer(std::span<source> sources, std::span<pollfd> polls,
                std::span<char, SCRATCH_SIZE> scratch)
{
	for (std::size_t k = 0; k < sources.size(); k++)
		polls[k] = {sources[k].reopened ? -1 : sources[k].fd, POLLIN, 0};
	if (poll(polls.data(), sources.size(), 0) <= 0)
		return true; // nothing new, or no telling: the values stand
	for (std::size_t k = 0; k < sources.size(); k++) {
		if ((polls[k].revents & POLLIN) == 0)
			continue;
		const ssize_t got = read_some(&sources[k], scratch);
		if (got < 0 && errno != EINTR) {
			perror("read pipe");
			return false;
		}
		if (got > 0)
			take_newer(&sources[k], scratch, static_cast<std::size_t>(got));
	}
	return true;
}
