// package_sender: collects each source FIFO's newest value every cycle and
// writes them as one package to the packet receiver device.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "package.h"
#include "report_lines.h"
#include "report_policy.h"
#include "signals.h"
#include "source.h"

namespace {

constexpr const char *CHAR_DEV = "/dev/packet_receiver";
// Printed at each open of the device, whole, so that nothing is formatted:
// a failing device is opened again every cycle.
constexpr char OPENED_LINE[] = "Opened /dev/packet_receiver for writing.\n";
static_assert(std::string_view(OPENED_LINE).substr(7, 20) == CHAR_DEV);
constexpr std::int64_t CYCLE_PAUSE_NS = 200'000'000;

// The texts of the cycle's report lines that printf formats; the report
// buffer is sized from them.
constexpr char CUT_LINE[] = "Source %d: value cut to %zu bytes\n";
constexpr char LEFT_OUT_LINE[] = "Package full: value of source %d left out\n";
constexpr char SHORT_WRITE_LINE[] = "Short write to %s: %ld of %zu bytes\n";
constexpr char READ_FAILED_LINE[] = "Error reading from pipe\n";
// The longest texts of the lines put_line builds, numbers and paths apart.
constexpr char LONGEST_DROPPED[] = "Source : dropped  older values in  s\n";
constexpr char LONGEST_SUMMARY[] =
    "Package full:  values of source  left out in  s\n";
constexpr char LONGEST_WAIT[] = "Source : waiting on '' for  s\n";
constexpr char LONGEST_DEVICE[] = "write : failed  times in  s: \n";
// Room for an error's text in a line.
constexpr std::size_t ERROR_TEXT = 64;

// In one cycle a source may have, for each kind, the summary of an earlier
// run and an at-once line, and a line of its wait (its path counted apart).
constexpr std::size_t SOURCE_REPORT_SIZE =
    sizeof LONGEST_DROPPED + sizeof CUT_LINE + sizeof LEFT_OUT_LINE +
    3 * sizeof LONGEST_SUMMARY + sizeof LONGEST_WAIT + 12 * NUMBER_TEXT;
constexpr std::size_t DEVICE_SUMMARY_SIZE = sizeof LONGEST_DEVICE +
                                            std::string_view(CHAR_DEV).size() +
                                            2 * NUMBER_TEXT + ERROR_TEXT;
constexpr std::size_t CYCLE_REPORT_SIZE =
    sizeof SHORT_WRITE_LINE + std::string_view(CHAR_DEV).size() +
    2 * NUMBER_TEXT + sizeof READ_FAILED_LINE + 4 * DEVICE_SUMMARY_SIZE;

// The read area the sources share: static, so that its pages are neither
// cleared nor made resident before a read fills them.
char scratch_area[SCRATCH_SIZE];

// What a source's reports have counted and its wait.
struct source_reports {
	summary dropped;
	summary cut;
	summary left_out;
	wait_state wait;
};

// The device's failed opens and writes, and the error of the last of each.
struct device_reports {
	summary open;
	summary write;
	int open_error;
	int write_error;
};

// What the service manager was last told.
enum class shown { nothing, sending, waiting, device };

// Everything the collector holds, from one allocation besides the read
// area: the source table, what their reports counted, the poll table for
// reading sources again, the table of the sources' files, and the report
// buffer.
struct collector {
	source *fds;
	source_reports *reports;
	int nsources;
	pollfd *polls;
	file_table files;
	report lines;
	int dev_fd;
	device_reports device;
	int taken;               // sources taken in this cycle, not yet sent
	std::int64_t last_taken; // when the last source was taken
	int notify_fd;           // the service manager's socket, or -1
	shown status;
	int device_status_error; // the error the device status showed
	int waits_shown;         // sources whose reported wait goes on
	std::int64_t next_due;   // the earliest due summary of any source
};

// The collector, for the signal handlers.
collector *the_collector = nullptr;
// The source whose turn (or open) it is, -1 between turns: its wait is the
// tick's to report, and nothing else touches it meanwhile.
volatile std::sig_atomic_t watched = -1;

// Reports a failed system call on the device as perror does.
void report_device_error(const char *what, int error)
{
	fprintf(stderr, "%s %s: %s\n", what, CHAR_DEV, strerror(error));
}

std::int64_t now_ns()
{
	struct timespec ts = {};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Tells the service manager text, where it listens.
void notify(const collector *c, const report &text)
{
	if (c->notify_fd != -1)
		send(c->notify_fd, text.text, text.len, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void show_sending(collector *c)
{
	c->status = shown::sending;
	std::array<char, 64> text;
	report r = {text.data(), text.size(), 0};
	put_line(&r, "STATUS=Sending packages of ", c->nsources, " sources");
	notify(c, r);
}

void put_two_digits(report *r, int n)
{
	const std::array<char, 2> digits = {static_cast<char>('0' + n / 10),
	                                    static_cast<char>('0' + n % 10)};
	put(r, std::string_view(digits.data(), digits.size()));
}

// Shows source k's wait, which began at since, in local time.
void show_waiting(collector *c, int k, std::int64_t since, std::int64_t now)
{
	c->status = shown::waiting;
	if (c->notify_fd == -1)
		return;
	struct timespec wall = {};
	clock_gettime(CLOCK_REALTIME, &wall);
	const time_t began =
	    wall.tv_sec - static_cast<time_t>((now - since) / SECOND_NS);
	struct tm local = {};
	localtime_r(&began, &local);
	std::array<char, 4200> text;
	report r = {text.data(), text.size(), 0};
	put_line(&r, "STATUS=Waiting on ", c->fds[k].path, " (source ", k,
	         ") since ");
	put_two_digits(&r, local.tm_hour);
	put(&r, ":");
	put_two_digits(&r, local.tm_min);
	put(&r, ":");
	put_two_digits(&r, local.tm_sec);
	notify(c, r);
}

void show_device(collector *c, int error)
{
	c->status = shown::device;
	c->device_status_error = error;
	std::array<char, 160> text;
	report r = {text.data(), text.size(), 0};
	put_line(&r, "STATUS=Device ", CHAR_DEV,
	         " cannot be opened: ", error_text(error));
	notify(c, r);
}

// Tells the service manager which signal stops the collector, so that a
// unit that counts the stop as a clean end, as under a signal from outside,
// says why nothing is sent.
void show_stopped(const collector *c, int sig)
{
	const char *name = sigabbrev_np(sig);
	std::array<char, 64> text;
	report r = {text.data(), text.size(), 0};
	put_line(&r, "STATUS=Stopped by SIG", name != nullptr ? name : "?");
	notify(c, r);
}

// Opens the socket of the service manager that started the collector, if
// one did: a path, or an abstract address written with a leading "@".
int open_notify_socket()
{
	const char *path = getenv("NOTIFY_SOCKET");
	if (path == nullptr || (path[0] != '/' && path[0] != '@'))
		return -1;
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	const std::size_t len = strlen(path);
	if (len >= sizeof addr.sun_path)
		return -1;
	memcpy(addr.sun_path, path, len);
	if (path[0] == '@')
		addr.sun_path[0] = '\0';
	const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd == -1)
		return -1;
	const auto addr_len =
	    static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len);
	if (connect(fd, reinterpret_cast<const struct sockaddr *>(&addr),
	            addr_len) == -1) {
		close(fd);
		return -1;
	}
	tzset(); // read once, not in a signal handler
	return fd;
}

// Writes source k's waiting line, at now, into r.
void put_waiting(report *r, const collector *c, int k, std::int64_t now)
{
	const wait_state &w = c->reports[k].wait;
	put_line(r, "Source ", k, ": waiting on '", c->fds[k].path, "' for ",
	         static_cast<long>((now - w.since) / SECOND_NS), " s\n");
}

// Each second: the waiting line of the source whose turn it is, when due.
void on_tick()
{
	collector *c = the_collector;
	const int k = watched;
	if (c == nullptr || k < 0)
		return;
	const std::int64_t now = now_ns();
	wait_state *w = &c->reports[k].wait;
	if (!take_wait_line(w, now))
		return;
	std::array<char, 4200> text;
	report r = {text.data(), text.size(), 0};
	put_waiting(&r, c, k, now);
	flush_lines(&r);
	if (w->lines == 1) {
		c->waits_shown++;
		show_waiting(c, k, w->since, now);
	}
}

void put_dropped(report *r, int k, long n)
{
	if (n == 1)
		put_line(r, "Source ", k, ": dropped 1 older value\n");
	else
		put_line(r, "Source ", k, ": dropped ", n, " older values\n");
}

void put_dropped_summary(report *r, int k, summary_line l)
{
	if (l.count != 0)
		put_line(r, "Source ", k, ": dropped ", l.count,
		         l.count == 1 ? " older value in " : " older values in ",
		         l.seconds, " s\n");
}

void put_cut_summary(report *r, int k, summary_line l)
{
	if (l.count != 0)
		put_line(r, "Source ", k, ": ", l.count, " values cut in ", l.seconds,
		         " s\n");
}

void put_left_out_summary(report *r, int k, summary_line l)
{
	if (l.count != 0)
		put_line(r, "Package full: ", l.count, " values of source ", k,
		         " left out in ", l.seconds, " s\n");
}

void put_device_summary(report *r, const char *what, summary_line l, int error)
{
	if (l.count != 0)
		put_line(r, what, " ", CHAR_DEV, ": failed ", l.count, " times in ",
		         l.seconds, " s: ", error_text(error), "\n");
}

// Counts n older values of source k dropped at now, and writes the line
// that is due for them.
void count_dropped(collector *c, int k, long n, std::int64_t now)
{
	summary_line before = {};
	if (count_occurrences(&c->reports[k].dropped, now, n, &before,
	                      &c->next_due)) {
		put_dropped_summary(&c->lines, k, before);
		put_dropped(&c->lines, k, n);
	}
}

// The summaries that are due at now, of every source; looked for only once
// the earliest of them is due.
void put_due(collector *c, std::int64_t now)
{
	std::int64_t next = std::numeric_limits<std::int64_t>::max();
	for (int k = 0; k < c->nsources; k++) {
		source_reports *r = &c->reports[k];
		if (const summary_line l = take_due(&r->dropped, now); l.count != 0)
			put_dropped_summary(&c->lines, k, l);
		if (const summary_line l = take_due(&r->cut, now); l.count != 0)
			put_cut_summary(&c->lines, k, l);
		if (const summary_line l = take_due(&r->left_out, now); l.count != 0)
			put_left_out_summary(&c->lines, k, l);
		next = std::min(
		    {next, due_at(r->dropped), due_at(r->cut), due_at(r->left_out)});
	}
	c->next_due = next;
}

// Before an end: what the sources taken in this cycle held is never sent
// and counts as dropped, and everything counted is written.
void put_rest(collector *c, std::int64_t now)
{
	for (int k = 0; k < c->taken; k++) {
		const source *src = &c->fds[k];
		const long n = src->dropped + (src->value_len > 0 ? 1 : 0);
		if (n > 0)
			count_dropped(c, k, n, now);
	}
	c->taken = 0;
	for (int k = 0; k < c->nsources; k++) {
		source_reports *r = &c->reports[k];
		put_dropped_summary(&c->lines, k, take_rest(&r->dropped, now));
		put_cut_summary(&c->lines, k, take_rest(&r->cut, now));
		put_left_out_summary(&c->lines, k, take_rest(&r->left_out, now));
	}
	device_reports *d = &c->device;
	put_device_summary(&c->lines, "open", take_rest(&d->open, now),
	                   d->open_error);
	put_device_summary(&c->lines, "write", take_rest(&d->write, now),
	                   d->write_error);
}

// A stop: what is counted and the buffered progress lines are written.
void on_stop(int sig)
{
	collector *c = the_collector;
	if (c != nullptr) {
		// In a source's turn, the sources before it have been taken.
		if (const int k = watched; k >= 0)
			c->taken = k;
		put_rest(c, now_ns());
		flush_lines(&c->lines);
		show_stopped(c, sig);
	}
	fflush(stdout);
}

bool allocate(collector *c, int nsources, const char *const paths[])
{
	const auto n = static_cast<std::size_t>(nsources);
	std::size_t slots = 2;
	while (slots < 2 * n)
		slots *= 2;
	std::size_t report_size = n * SOURCE_REPORT_SIZE + CYCLE_REPORT_SIZE;
	for (std::size_t k = 0; k < n; k++)
		report_size += strlen(paths[k]);
	const std::size_t tables = n * sizeof(source) + n * sizeof(source_reports) +
	                           n * sizeof(pollfd) + slots * sizeof(int);
	auto *block = static_cast<char *>(calloc(1, tables + report_size));
	if (block == nullptr)
		return false;
	std::size_t at = 0;
	c->fds = reinterpret_cast<source *>(block);
	at += n * sizeof(source);
	c->reports = reinterpret_cast<source_reports *>(block + at);
	at += n * sizeof(source_reports);
	c->nsources = nsources;
	c->polls = reinterpret_cast<pollfd *>(block + at);
	at += n * sizeof(pollfd);
	c->files = {c->fds, reinterpret_cast<int *>(block + at), slots};
	c->lines = {block + tables, report_size, 0};
	c->dev_fd = -1;
	c->notify_fd = -1;
	c->next_due = std::numeric_limits<std::int64_t>::max();
	for (std::size_t k = 0; k < n; k++)
		c->reports[k].dropped = c->reports[k].cut = c->reports[k].left_out =
		    NO_SUMMARY;
	c->device.open = c->device.write = NO_SUMMARY;
	return true;
}

// Refuses a source whose path names the file of a source set up before it:
// the two would split its messages between them.  A path that cannot be
// looked at is left to the open to report.
bool is_new_file(collector *c, int k)
{
	struct stat st = {};
	if (stat(c->fds[k].path, &st) == -1)
		return true;
	const int j = file_source(&c->files, st.st_dev, st.st_ino);
	if (j != -1) {
		fprintf(stderr, SAME_FILE_LINE, j, k, c->fds[j].path, c->fds[k].path);
		return false;
	}
	enter_file(&c->files, k, st.st_dev, st.st_ino);
	return true;
}

// Marks source k's turn (or open) for the tick, which may then report its
// wait; the wait is the main line's again once the mark is gone.
void watch(int k)
{
	std::atomic_signal_fence(std::memory_order_seq_cst);
	watched = k;
	std::atomic_signal_fence(std::memory_order_seq_cst);
}

bool open_sources(collector *c, const char *const paths[])
{
	for (int k = 0; k < c->nsources; k++) {
		source *src = &c->fds[k];
		src->path = paths[k];
		src->files = &c->files;
		if (mkfifo(src->path, 0666) == -1 && errno != EEXIST) {
			perror("mkfifo pipe");
			return false;
		}
		if (!is_new_file(c, k))
			return false;
		begin_turn(&c->reports[k].wait, now_ns());
		watch(k);
		begin_blocking_call();
		src->fd = open(src->path, O_RDONLY);
		end_blocking_call();
		watch(-1);
		if (src->fd == -1) {
			perror("open pipe for reading");
			return false;
		}
	}
	return true;
}

bool open_device(collector *c)
{
	c->dev_fd = open(CHAR_DEV, O_WRONLY);
	if (c->dev_fd == -1)
		return false;
	fputs(OPENED_LINE, stdout);
	return true;
}

// Counts a failed open or write of the device, error its errno: the first
// of a run is reported at once, as perror does, after what an earlier run
// left unwritten.
void device_failed(summary *s, const char *what, int *last, int error)
{
	summary_line before = {};
	// Checked each cycle (put_device_due), without a due time.
	std::int64_t next_due = 0;
	if (count_occurrences(s, now_ns(), 1, &before, &next_due)) {
		std::array<char, DEVICE_SUMMARY_SIZE> text;
		report r = {text.data(), text.size(), 0};
		put_device_summary(&r, what, before, *last);
		flush_lines(&r);
		report_device_error(what, error);
	}
	*last = error;
}

// The end of a source's turn at now: a value ends its wait, with a line
// when the wait was reported; a turn without one may make a waiting line
// due.
void end_turn(collector *c, int k, std::int64_t now)
{
	source_reports *r = &c->reports[k];
	if (c->fds[k].value_len > 0) {
		const long waited = end_wait(&r->wait, now);
		if (waited >= 0) {
			put_line(&c->lines, "Source ", k, ": value after ", waited, " s\n");
			c->waits_shown--;
		}
	} else if (take_wait_line(&r->wait, now)) {
		put_waiting(&c->lines, c, k, now);
		if (r->wait.lines == 1) {
			c->waits_shown++;
			show_waiting(c, k, r->wait.since, now);
		}
	}
}

// Takes every source's value in turn, waiting on each.  When the cycle was
// held up after some of them, those are read again where newer bytes have
// come in, so that the package carries no value older than one pause.
bool take_values(collector *c, std::span<char, SCRATCH_SIZE> scratch)
{
	// The turn of the first source began after the pause.
	std::int64_t turn_start = c->last_taken + CYCLE_PAUSE_NS;
	source *src = c->fds;
	source_reports *r = c->reports;
	for (int k = 0; k < c->nsources; k++, src++, r++) {
		begin_turn(&r->wait, turn_start);
		watch(k);
		const ssize_t got = read_pipe(src, scratch);
		watch(-1);
		if (got < 0) {
			c->taken = k;
			return false;
		}
		turn_start = src->taken_ns = now_ns();
		if (src->value_len > 0 && r->wait.lines == 0) [[likely]]
			r->wait.waiting = false;
		else
			end_turn(c, k, turn_start);
	}
	c->taken = c->nsources;
	if (c->nsources == 0)
		return true;
	const std::int64_t last = c->fds[c->nsources - 1].taken_ns;
	c->last_taken = last;
	if (c->nsources < 2)
		return true;
	std::size_t stale = 0;
	while (last - c->fds[stale].taken_ns > CYCLE_PAUSE_NS)
		stale++;
	if (stale == 0)
		return true;
	return read_newer({c->fds, stale}, {c->polls, stale}, scratch);
}

// The shortest pair a value can make: an index of one digit, a value of one
// byte (a cut never leaves less of a value).
constexpr std::size_t SHORTEST_PAIR = sizeof " VALUE_ID=0 VALUE=x" - 1;

// Whether the package has no room left for any pair, so that every value
// after it is left out unseen: with many sources most are.
bool is_full(const package *p)
{
	return p->len + SHORTEST_PAIR >= p->buffer.size();
}

// Appends source k's value, if it has one, and reports what became of its
// messages: the first of a run at once, then counted for its summaries.
void add_value(package *p, collector *c, const source *src, source_reports *r,
               int k, std::int64_t now)
{
	summary_line before; // set where count_occurrences returns true
	if (src->dropped > 0)
		count_dropped(c, k, src->dropped, now);
	if (src->value_len > 0) {
		const int shown =
		    is_full(p)
		        ? -1
		        : build_package(p, {src->value.data(), src->value_len}, k);
		if (shown < 0) {
			if (count_occurrences(&r->left_out, now, 1, &before,
			                      &c->next_due)) {
				put_left_out_summary(&c->lines, k, before);
				add_line(&c->lines, LEFT_OUT_LINE, k);
			}
		} else if (src->cut ||
		           static_cast<std::size_t>(shown) < src->value_len) {
			if (count_occurrences(&r->cut, now, 1, &before, &c->next_due)) {
				put_cut_summary(&c->lines, k, before);
				add_line(&c->lines, CUT_LINE, k,
				         static_cast<std::size_t>(shown));
			}
		}
	}
}

// Writes the package in one write; returns false when it did not reach the
// device.  A device whose write failed is closed and opened again before the
// next package; a short write is reported, and its rest is not sent as a
// package of its own.
bool send_package(const package *p, collector *c)
{
	device_reports *d = &c->device;
	if (c->dev_fd == -1 && !open_device(c)) {
		const int error = errno;
		device_failed(&d->open, "open", &d->open_error, error);
		if (c->status != shown::device || c->device_status_error != error)
			show_device(c, error);
		return false;
	}
	ssize_t n = write(c->dev_fd, p->buffer.data(), p->len);
	if (n < 0) {
		device_failed(&d->write, "write", &d->write_error, errno);
		close(c->dev_fd);
		c->dev_fd = -1;
		return false;
	}
	if (static_cast<std::size_t>(n) < p->len) {
		add_line(&c->lines, SHORT_WRITE_LINE, CHAR_DEV, static_cast<long>(n),
		         p->len);
	} else {
		printf("Wrote %ld bytes to %s\n", static_cast<long>(n), CHAR_DEV);
		if (c->status != shown::sending && c->waits_shown == 0)
			show_sending(c);
	}
	return true;
}

// The values of a package that did not reach the device count as dropped,
// one for each of their sources, as values that a stop ends do.  The
// package tells which sources it carries: a value's blanks are "_" in it, so
// " VALUE_ID=" begins a pair and nothing else.
void drop_package(collector *c, const package *p, std::int64_t now)
{
	constexpr std::string_view id_key = " VALUE_ID=";
	const std::string_view text(p->buffer.data(), p->len);
	for (std::size_t at = text.find(id_key); at != std::string_view::npos;
	     at = text.find(id_key, at + id_key.size())) {
		int k = 0;
		const char *digits = text.data() + at + id_key.size();
		if (std::from_chars(digits, text.data() + text.size(), k).ec ==
		        std::errc() &&
		    k >= 0 && k < c->nsources)
			count_dropped(c, k, 1, now);
	}
}

// The device's summaries that are due.
void put_device_due(collector *c)
{
	device_reports *d = &c->device;
	if (!has_pending(d->open) && !has_pending(d->write))
		return;
	const std::int64_t now = now_ns();
	put_device_summary(&c->lines, "open", take_due(&d->open, now),
	                   d->open_error);
	put_device_summary(&c->lines, "write", take_due(&d->write, now),
	                   d->write_error);
}

// The pause between cycles.  The tick cuts it short, so its rest is slept,
// by the same system call; nanosleep itself is called once a pause, which
// is where the benchmark's instruction counts divide the cycles.
void pause_cycle()
{
	const struct timespec pause = {0, CYCLE_PAUSE_NS};
	struct timespec rest = {};
	begin_blocking_call();
	if (nanosleep(&pause, &rest) == -1 && errno == EINTR)
		while (clock_nanosleep(CLOCK_REALTIME, 0, &rest, &rest) == EINTR) {
		}
	end_blocking_call();
}

// Runs the collection cycle until a read fails.
int collect(collector *c)
{
	const std::span<char, SCRATCH_SIZE> scratch(scratch_area);
	std::array<char, PACKAGE_SIZE> buffer;
	package p = {buffer, 0};
	for (;;) {
		if (!take_values(c, scratch)) {
			put_rest(c, now_ns());
			add_line(&c->lines, READ_FAILED_LINE);
			flush_lines(&c->lines);
			return 1;
		}
		start_package(&p);
		// Walked by pointer, at one time: this runs for every source.
		const std::int64_t taken = c->last_taken;
		const int n = c->nsources;
		const source *src = c->fds;
		source_reports *r = c->reports;
		for (int k = 0; k < n; k++, src++, r++)
			add_value(&p, c, src, r, k, taken);
		c->taken = 0;
		if (c->last_taken >= c->next_due)
			put_due(c, c->last_taken);
		if (!send_package(&p, c))
			drop_package(c, &p, c->last_taken);
		put_device_due(c);
		flush_lines(&c->lines);
		pause_cycle();
	}
}

void close_sources(const collector *c)
{
	for (int k = 0; k < c->nsources; k++)
		close(c->fds[k].fd);
}

// Opens each of the standard streams that is closed on "/dev/null", so
// that no FIFO or device opened later takes its number and gets its lines.
// Each open takes the lowest free number, the one just found closed.
bool open_standard_streams()
{
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
		if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) != fd)
			return false;
	return true;
}

} // namespace

int main(int argc, char *argv[])
{
	if (!open_standard_streams()) {
		perror("open /dev/null");
		return 1;
	}
	collector c = {};
	// A program started with no arguments at all has no name either.
	const int nsources = argc > 0 ? argc - 1 : 0;
	if (!allocate(&c, nsources, argv + 1)) {
		perror("calloc fds");
		return 1;
	}
	c.notify_fd = open_notify_socket();
	the_collector = &c;
	if (!take_signals({on_tick, on_stop})) {
		perror("signals");
		return 1;
	}
	int status = 1;
	if (open_sources(&c, argv + 1)) {
		c.last_taken = now_ns() - CYCLE_PAUSE_NS;
		if (open_device(&c)) {
			status = collect(&c);
		} else {
			report_device_error("open", errno);
			close_sources(&c);
		}
	}
	the_collector = nullptr;
	free(c.fds);
	return status;
}
