// libFuzzer target that runs the collector's read loop (read_pipe and
// read_newer, with the reopen behind them) over fake FIFOs whose writers,
// reads, opens and polls the input chooses, and checks every source's
// values against the tests' model and a ledger of the FIFOs' bytes.
//
// The collector's source.cpp is linked with its calls of read, open, close,
// poll, fstat, printf and perror renamed to the fake_* functions here (by
// objcopy, in this build only), so the program's code runs as it is.
//
// The input: one byte for the number of sources (1 to 4), then a script
// that the fake system calls play as the collector makes them.  At each
// call the script runs up to its next GO; a call that would block (a read
// of an empty FIFO with a writer, an open with none) runs it further until
// the call can go on.  Each step is an op byte, its top three bits the kind
// and its low two bits the FIFO:
//   0, 7  GO
//   1     N, then N + 1 bytes: the FIFO's writer writes them (a new writer
//         opens first where there is none)
//   2     N0 N1 P, pattern, suffix: a write of 1 + (N0 | N1 << 8) bytes,
//         the pattern's 1 + (P & 15) bytes repeated and ended by the
//         suffix's P >> 4
//   3     the FIFO's writer closes
//   4     the next read fails with EINTR
//   5     the next open fails: with EMFILE when bit 0 is set, else ENOENT
//   6     the next poll fails: returns 0 when bit 0 is set, else EINTR
// After every cycle one byte of the script says how many of the first
// sources were taken more than a pause before the last (read_newer runs
// over them).  The run ends when the script does: every writer closes, and
// a call that would then block ends the run.  A mismatch is reported on
// stderr and aborts.
#include "model.h"
#include "source.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

namespace {

static_assert(model::MAX_VALUE == MAX_VALUE && model::DRAIN_SIZE == DRAIN_SIZE,
              "the collector's limits are the model's");

constexpr std::size_t MAX_SOURCES = 4;
constexpr std::size_t PIPE_CAPACITY = DRAIN_SIZE;
constexpr int FIRST_FD = 1000;
// Beyond this many calls in one input the loop is taken not to end.
constexpr int CALL_BUDGET = 20000;
constexpr const char *PATHS[MAX_SOURCES] = {"/fake/fifo0", "/fake/fifo1",
                                            "/fake/fifo2", "/fake/fifo3"};

enum kind : unsigned {
	GO = 0,
	WRITE = 1,
	PATTERN_WRITE = 2,
	CLOSE_WRITER = 3,
	READ_EINTR = 4,
	OPEN_FAILS = 5,
	POLL_FAILS = 6,
};

[[noreturn]] void fail(const char *what, int k = -1)
{
	if (k >= 0)
		fprintf(stderr, "read_loop_fuzzer: source %d: %s\n", k, what);
	else
		fprintf(stderr, "read_loop_fuzzer: %s\n", what);
	abort();
}

void check(bool ok, const char *what, int k = -1)
{
	if (!ok)
		fail(what, k);
}

// One FIFO: the bytes in its pipe and who has it open.
struct fake_fifo {
	std::string pipe;
	bool writer = false;
	int readers = 0;
	// Bytes a writer could not put into the pipe, or that went with it,
	// and whether the collector's own failure excuses that.
	std::size_t lost = 0;
	bool loss_excused = false;
	std::size_t written = 0;
	std::size_t read = 0;
};

enum class phase { outside, read_pipe, read_newer };

struct world {
	const std::uint8_t *data = nullptr;
	std::size_t size = 0;
	std::size_t pos = 0;
	int nsources = 0;
	std::array<fake_fifo, MAX_SOURCES> fifos;
	std::vector<int> fd_fifo; // fd - FIRST_FD -> FIFO, -1 once closed
	bool eintr_next = false;
	int open_error = 0;
	int poll_result = 1; // 1: as the FIFOs are; 0 or -1: the next poll
	int calls = 0;
	std::jmp_buf ended;
	bool ending = false; // the script is over: writers gone

	// What the collector is doing, for the checks made inside its calls.
	phase in = phase::outside;
	int turn_source = -1;
	int opening = -1; // the FIFO an open is waiting on
	bool waiting_in_read = false;
	bool opened_in_call = false;
	// The last open failed: the old end may be closed, and the source is
	// left without a descriptor unless an open succeeds after.
	bool open_failed = false;
	int eofs_in_call = 0;
	int reopen_lines = 0;
	std::array<bool, MAX_SOURCES> polled_in{};
	std::array<bool, MAX_SOURCES> read_in_newer{};
	std::string last_perror;
};

world w;

// The model's side, per source.
struct expected_source {
	model::stream stream;
	model::turn turn;
	// The source's whole stream framed at once, apart from the turns.
	model::stream whole;
	int messages = 0;  // complete messages and tails framed in it
	int accounted = 0; // values and drops the collector gave
};

std::array<expected_source, MAX_SOURCES> expect;

std::uint8_t take_byte()
{
	return w.pos < w.size ? w.data[w.pos++] : 0;
}

std::string_view take_bytes(std::size_t n)
{
	n = std::min(n, w.size - w.pos);
	const std::string_view bytes(reinterpret_cast<const char *>(w.data + w.pos),
	                             n);
	w.pos += n;
	return bytes;
}

int fifo_of_fd(int fd)
{
	const auto i = static_cast<std::size_t>(fd - FIRST_FD);
	if (fd < FIRST_FD || i >= w.fd_fifo.size())
		return -1;
	return w.fd_fifo[i];
}

void put(int f, std::string_view bytes)
{
	fake_fifo &ff = w.fifos[static_cast<std::size_t>(f)];
	if (!ff.writer) {
		// A writer's open waits for a reader, the collector's open too.
		if (ff.readers == 0 && w.opening != f)
			return;
		ff.writer = true;
	}
	if (ff.readers == 0 && w.opening != f) {
		// No reader: the write fails with EPIPE, and the writer dies.
		ff.written += bytes.size();
		ff.lost += bytes.size();
		ff.writer = false;
		return;
	}
	const std::size_t room = PIPE_CAPACITY - ff.pipe.size();
	const std::size_t n = std::min(room, bytes.size());
	ff.pipe.append(bytes.substr(0, n));
	ff.written += n;
}

// The pipe goes, with what it held, once nobody has it open.
void forget_if_unopened(int f)
{
	fake_fifo &ff = w.fifos[static_cast<std::size_t>(f)];
	if (ff.readers == 0 && !ff.writer && w.opening != f) {
		ff.lost += ff.pipe.size();
		ff.pipe.clear();
	}
}

// Runs one step of the script; returns false at a GO or the script's end.
bool step()
{
	if (w.pos >= w.size) {
		if (!w.ending) {
			w.ending = true;
			for (int f = 0; f < w.nsources; f++) {
				w.fifos[static_cast<std::size_t>(f)].writer = false;
				forget_if_unopened(f);
			}
		}
		return false;
	}
	const unsigned op = take_byte();
	const unsigned what = op >> 5;
	const int f = static_cast<int>(op & 3U) % w.nsources;
	switch (what) {
	case WRITE: {
		const std::size_t len = 1 + std::size_t{take_byte()};
		put(f, take_bytes(len));
		return true;
	}
	case PATTERN_WRITE: {
		const std::size_t low = take_byte();
		const std::size_t high = take_byte();
		const std::size_t len = std::min(1 + (low | high << 8), PIPE_CAPACITY);
		const unsigned lengths = take_byte();
		const std::string pattern(take_bytes(1 + (lengths & 15U)));
		const std::string suffix(take_bytes(lengths >> 4));
		if (pattern.empty())
			return true;
		std::string bytes;
		const std::size_t body = len - std::min(len, suffix.size());
		for (std::size_t i = 0; i < body; i++)
			bytes += pattern[i % pattern.size()];
		bytes += suffix.substr(0, len - body);
		put(f, bytes);
		return true;
	}
	case CLOSE_WRITER:
		w.fifos[static_cast<std::size_t>(f)].writer = false;
		forget_if_unopened(f);
		return true;
	case READ_EINTR:
		w.eintr_next = true;
		return true;
	case OPEN_FAILS:
		w.open_error = (op & 1U) != 0 ? EMFILE : ENOENT;
		return true;
	case POLL_FAILS:
		w.poll_result = (op & 1U) != 0 ? 0 : -1;
		return true;
	default:
		return false;
	}
}

// At each call: the script runs up to its next GO.
void enter_call()
{
	check(++w.calls <= CALL_BUDGET, "the read loop does not end");
	while (step()) {
	}
}

// A call that would block runs the script until it can go on.
template <typename Ready> void wait_until(Ready ready)
{
	while (!ready()) {
		// The collector's code has no exceptions and holds nothing to
		// free: a call that would wait for ever leaves it by longjmp.
		if (w.ending)
			std::longjmp(w.ended, 1); // NOLINT(cert-err52-cpp)
		step();
	}
}

int source_of_fifo(int f)
{
	return f; // FIFO k is source k's
}

} // namespace

extern "C" ssize_t fake_read(int fd, void *buf, std::size_t count)
{
	enter_call();
	const int f = fifo_of_fd(fd);
	if (f < 0) {
		errno = EBADF;
		return -1;
	}
	const int k = source_of_fifo(f);
	const auto uk = static_cast<std::size_t>(k);
	if (w.in == phase::read_pipe) {
		check(k == w.turn_source, "read_pipe read another source's FIFO", k);
		check(!expect[uk].turn.over, "read again after its turn was over", k);
	} else if (w.in == phase::read_newer) {
		check(w.polled_in[uk], "read again without poll's word for it", k);
		check(!w.read_in_newer[uk], "read twice after a held-up cycle", k);
		w.read_in_newer[uk] = true;
	} else {
		fail("read outside the read loop", k);
	}
	if (w.eintr_next) {
		w.eintr_next = false;
		errno = EINTR;
		return -1;
	}
	fake_fifo &ff = w.fifos[static_cast<std::size_t>(f)];
	if (w.in == phase::read_pipe) {
		w.waiting_in_read = true;
		wait_until([&] { return !ff.pipe.empty() || !ff.writer; });
		w.waiting_in_read = false;
	}
	const std::size_t n = std::min(count, ff.pipe.size());
	const std::string bytes = ff.pipe.substr(0, n);
	ff.pipe.erase(0, n);
	ff.read += n;
	memcpy(buf, bytes.data(), n);
	expected_source &e = expect[uk];
	if (n == 0)
		e.messages += model::take_tail(&e.whole).empty() ? 0 : 1;
	else
		e.messages += model::frame(&e.whole, bytes).count;
	if (n == 0) {
		check(w.in == phase::read_pipe, "read at end of file unasked", k);
		w.eofs_in_call++;
		model::end_of_file_in_turn(&e.turn, &e.stream);
	} else if (w.in == phase::read_pipe) {
		model::read_in_turn(&e.turn, &e.stream, bytes);
	} else {
		model::read_again(&e.turn, &e.stream, bytes);
	}
	return static_cast<ssize_t>(n);
}

extern "C" int fake_open(const char *path, int flags, ...)
{
	enter_call();
	check((flags & O_ACCMODE) == O_RDONLY, "a FIFO opened other than to read");
	int f = -1;
	for (int k = 0; k < w.nsources; k++)
		if (strcmp(path, PATHS[k]) == 0)
			f = k;
	check(f >= 0, "open of a path that is no source's");
	check(w.in == phase::read_pipe && f == w.turn_source,
	      "opened outside its own read", f);
	if (w.open_error != 0) {
		errno = w.open_error;
		w.open_error = 0;
		w.open_failed = true;
		w.fifos[static_cast<std::size_t>(f)].loss_excused = true;
		return -1;
	}
	fake_fifo &ff = w.fifos[static_cast<std::size_t>(f)];
	w.opening = f;
	wait_until([&] { return ff.writer; });
	w.opening = -1;
	ff.readers++;
	w.fd_fifo.push_back(f);
	w.opened_in_call = true;
	w.open_failed = false;
	return FIRST_FD + static_cast<int>(w.fd_fifo.size()) - 1;
}

extern "C" int fake_close(int fd)
{
	enter_call();
	const int f = fifo_of_fd(fd);
	if (f < 0) {
		errno = EBADF;
		return -1;
	}
	fake_fifo &ff = w.fifos[static_cast<std::size_t>(f)];
	check(ff.readers > 1 || w.open_failed,
	      "closed its FIFO's read end before the new one was open", f);
	w.fd_fifo[static_cast<std::size_t>(fd - FIRST_FD)] = -1;
	ff.readers--;
	forget_if_unopened(f);
	return 0;
}

extern "C" int fake_poll(pollfd *fds, nfds_t nfds, int timeout)
{
	enter_call();
	check(w.in == phase::read_newer, "poll outside the read again");
	check(timeout == 0, "a poll that waits");
	const int result = w.poll_result;
	w.poll_result = 1;
	if (result < 0) {
		errno = EINTR;
		return -1;
	}
	int ready = 0;
	for (nfds_t i = 0; i < nfds; i++) {
		fds[i].revents = 0;
		if (fds[i].fd < 0 || result == 0)
			continue;
		const int f = fifo_of_fd(fds[i].fd);
		check(f == static_cast<int>(i), "polled another source's FIFO");
		const fake_fifo &ff = w.fifos[static_cast<std::size_t>(f)];
		if (!ff.pipe.empty())
			fds[i].revents |= POLLIN;
		else if (!ff.writer)
			fds[i].revents |= POLLHUP;
		if ((fds[i].revents & POLLIN) != 0)
			w.polled_in[i] = true;
		ready += fds[i].revents != 0 ? 1 : 0;
	}
	return ready;
}

// Each FIFO is a file of its own.
extern "C" int fake_fstat(int fd, struct stat *st)
{
	enter_call();
	const int f = fifo_of_fd(fd);
	if (f < 0) {
		errno = EBADF;
		return -1;
	}
	*st = {};
	st->st_dev = 1;
	st->st_ino = static_cast<ino_t>(100) + static_cast<ino_t>(f);
	st->st_mode = S_IFIFO | 0600;
	return 0;
}

extern "C" int fake_printf(const char *format, ...)
{
	std::array<char, 512> line;
	va_list args;
	va_start(args, format);
	const int n = vsnprintf(line.data(), line.size(), format, args);
	va_end(args);
	const int k = w.turn_source;
	check(w.in == phase::read_pipe && k >= 0, "a line printed outside a read");
	const std::string want =
	    "Pipe '" + std::string(PATHS[k]) + "' closed by writer. Reopening...\n";
	check(line.data() == want, "printed another line than the reopen's", k);
	w.reopen_lines++;
	return n;
}

extern "C" void fake_perror(const char *context)
{
	w.last_perror = context;
}

namespace {

void check_value(const source &src, const expected_source &e, int k)
{
	const model::turn &t = e.turn;
	check(src.value_len == (t.has_value ? t.value.size() : 0),
	      "value of another length than the model's", k);
	check(std::string_view(src.value.data(), src.value_len) == t.value,
	      "value other than the model's", k);
	check(src.value_len == 0 || src.value[src.value_len] == '\0',
	      "value without its zero", k);
	check(src.dropped == t.dropped, "dropped count other than the model's", k);
	check(!t.has_value || src.cut == t.cut, "wrongly said cut or not", k);
	check(!src.cutting == !e.stream.cutting,
	      "wrong state inside an overlong message", k);
	check(src.held_len == model::held(e.stream), "wrong bytes held", k);
}

void begin_call()
{
	w.opened_in_call = false;
	w.open_failed = false;
	w.eofs_in_call = 0;
	w.reopen_lines = 0;
	w.last_perror.clear();
}

// One source's turn: returns false when the collector would end.
bool take_turn(std::array<source, MAX_SOURCES> &sources,
               std::span<char, SCRATCH_SIZE> scratch, int k)
{
	const auto uk = static_cast<std::size_t>(k);
	source &src = sources[uk];
	expected_source &e = expect[uk];
	const bool reopen_due = src.reopen_due;
	e.turn = model::begin_turn(e.stream);
	begin_call();
	w.in = phase::read_pipe;
	w.turn_source = k;
	const ssize_t r = read_pipe(&src, scratch);
	w.in = phase::outside;
	const bool failed_open = w.open_failed;
	if (r < 0) {
		check(src.fd == -1 || fifo_of_fd(src.fd) < 0,
		      "read_pipe failed on a FIFO that reads", k);
		check(w.last_perror == "read pipe", "a failed read not reported", k);
		return false;
	}
	if (failed_open) {
		check(r == 0 && src.fd == -1,
		      "a failed reopen left a descriptor or a value", k);
		check(w.last_perror == "Reopen pipe", "a failed reopen not reported",
		      k);
		return true;
	}
	check(fifo_of_fd(src.fd) == k, "the source's descriptor is not its FIFO's",
	      k);
	check(!reopen_due || w.opened_in_call, "a due reopen not made", k);
	check(e.turn.over, "its turn ended before the rules end it", k);
	check(w.eofs_in_call <= 1, "end of file twice in one turn", k);
	check(w.reopen_lines == w.eofs_in_call,
	      "the writer's end not reported once", k);
	if (w.eofs_in_call == 1) {
		check(src.reopen_due == e.turn.has_value,
		      "a reopen put off without a tail, or made with one", k);
		check(src.reopened == !e.turn.has_value,
		      "a reopen in the turn not marked", k);
		check(!e.turn.has_value || !w.opened_in_call || reopen_due,
		      "reopened at once though the tail is to be sent first", k);
	}
	check(r == static_cast<ssize_t>(src.value_len), "wrong length returned", k);
	check_value(src, e, k);
	return true;
}

bool take_newer_values(std::array<source, MAX_SOURCES> &sources,
                       std::span<char, SCRATCH_SIZE> scratch, std::size_t stale)
{
	std::array<pollfd, MAX_SOURCES> polls{};
	w.polled_in = {};
	w.read_in_newer = {};
	begin_call();
	w.in = phase::read_newer;
	w.turn_source = -1;
	const bool ok =
	    read_newer({sources.data(), stale}, {polls.data(), stale}, scratch);
	w.in = phase::outside;
	for (std::size_t k = 0; k < stale; k++) {
		const source &src = sources[k];
		const int want = src.reopened ? -1 : src.fd;
		check(polls[k].fd == want,
		      src.reopened ? "polled a source reopened in this cycle"
		                   : "left out of the poll after a held-up cycle",
		      static_cast<int>(k));
		check(!ok || w.read_in_newer[k] == w.polled_in[k],
		      "not read again though its FIFO has new bytes",
		      static_cast<int>(k));
		if (ok)
			check_value(src, expect[k], static_cast<int>(k));
	}
	check(ok || w.last_perror == "read pipe", "a failed read not reported");
	return ok;
}

// Adds what a call gave: the collector's values and drops since before.
void count(expected_source *e, const source &src, int before)
{
	e->accounted += src.dropped + (src.value_len > 0 ? 1 : 0) - before;
}

// The ledger: every byte written was read or is still in the pipe, none
// lost but where the collector's own failure excuses it; every complete
// message read, framed over the source's whole stream, became a value or a
// drop exactly once.
void close_books()
{
	for (int k = 0; k < w.nsources; k++) {
		const fake_fifo &ff = w.fifos[static_cast<std::size_t>(k)];
		check(ff.lost == 0 || ff.loss_excused,
		      "bytes a writer put into the FIFO were lost", k);
		check(ff.written == ff.read + ff.pipe.size() + ff.lost,
		      "the FIFO's bytes do not balance", k);
		const expected_source &e = expect[static_cast<std::size_t>(k)];
		check(e.accounted == e.messages,
		      "messages read are not values and drops once each", k);
	}
}

void run_cycles(std::array<source, MAX_SOURCES> &sources,
                std::span<char, SCRATCH_SIZE> scratch)
{
	for (;;) {
		for (int k = 0; k < w.nsources; k++) {
			const auto uk = static_cast<std::size_t>(k);
			if (!take_turn(sources, scratch, k))
				return;
			count(&expect[uk], sources[uk], 0);
		}
		const std::size_t stale =
		    w.nsources < 2 ? 0
		                   : take_byte() % static_cast<std::size_t>(w.nsources);
		if (stale == 0)
			continue;
		std::array<int, MAX_SOURCES> before{};
		for (std::size_t k = 0; k < stale; k++)
			before[k] = sources[k].dropped + (sources[k].value_len > 0 ? 1 : 0);
		const bool ok = take_newer_values(sources, scratch, stale);
		for (std::size_t k = 0; k < stale; k++)
			count(&expect[k], sources[k], before[k]);
		if (!ok)
			return;
	}
}

std::array<char, SCRATCH_SIZE> scratch_area;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size)
{
	w.~world();
	new (&w) world();
	w.data = data;
	w.size = size;
	w.nsources = 1 + take_byte() % static_cast<int>(MAX_SOURCES);
	expect = {};
	// The collector's start: every FIFO open with a writer.
	std::array<source, MAX_SOURCES> sources{};
	for (int k = 0; k < w.nsources; k++) {
		fake_fifo &ff = w.fifos[static_cast<std::size_t>(k)];
		ff.writer = true;
		ff.readers = 1;
		w.fd_fifo.push_back(k);
		sources[static_cast<std::size_t>(k)].fd = FIRST_FD + k;
		sources[static_cast<std::size_t>(k)].path = PATHS[k];
	}
	const std::span<char, SCRATCH_SIZE> scratch(scratch_area);
	if (setjmp(w.ended) == 0) { // NOLINT(cert-err52-cpp)
		run_cycles(sources, scratch);
	} else {
		// The run ended inside a call that waits for ever: a read whose
		// turn has framed nothing yet, or an open.
		w.in = phase::outside;
		check(!w.waiting_in_read ||
		          !expect[static_cast<std::size_t>(w.turn_source)].turn.over,
		      "waited again after its turn was over", w.turn_source);
	}
	close_books();
	return 0;
}
