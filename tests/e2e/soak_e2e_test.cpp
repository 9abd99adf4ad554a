// The soak: the real collector on four FIFOs for a minute or more, its
// producers killed and replaced, the device failing writes and going away,
// and a ledger of every message a producer wrote that must balance.
#include <algorithm>
#include <array>
#include <charconv>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "producer.h"
#include "sandbox.h"
#include "soak_ledger.h"

namespace e2e {
namespace {

using seconds = std::chrono::duration<double>;

constexpr std::size_t SOURCES = 4;
constexpr const char *RECORD_DIR = "/tmp/soak";
// The shortest run, and the one outside CI.
constexpr double MIN_SECONDS = 20;
constexpr double CI_SECONDS = 60;
constexpr double WARM_UP = 5;
constexpr double FAST_PHASE = 8;
constexpr double MAX_FAST_PHASE = 60;
constexpr double FAST_SETTLE = 2;
constexpr double MIN_FAST_RATE = 4.5;
// Pages the collector may still touch after the warm-up: its read area is
// used only as far as the largest read, a few KiB in this run.  The plain
// build stays flat to the page.  Built with AddressSanitizer it creeps up by
// some tens of KiB in the first minutes, in steps at the device's failures
// (the sanitizer's own bookkeeping around the calls that report them), so
// there it is given more.
#ifdef __SANITIZE_ADDRESS__
constexpr long RSS_SLACK_KIB = 32 + 128;
#else
constexpr long RSS_SLACK_KIB = 32;
#endif

// How a producer writes: its messages' ends, its pace, whether each message
// goes in two writes.
struct writer_kind {
	const char *ends;
	long interval_us;
	bool split;
};

constexpr const char *ENDS[] = {"zero", "lf", "crlf", "mixed"};
// From well below the cycle's 5 a second to far above it.
constexpr long CHAOS_INTERVALS_US[] = {4000,   20000,  60000, 150000,
                                       250000, 450000, 900000};
constexpr long FAST_INTERVALS_US[] = {4000, 10000, 25000, 50000};
constexpr writer_kind END_MARKER = {"zero", 20000, false};

struct writer {
	child *proc = nullptr;
	std::string record;
	std::uint32_t first_seq = 0;
	writer_kind kind = {};
};

struct rss_sample {
	double at; // seconds since the start
	// cppcheck-suppress unusedStructMember
	long kib;
	// cppcheck-suppress unusedStructMember
	long fds;
};

double env_seconds()
{
	const char *text = getenv("TELEMETRY_SOAK_SECONDS");
	double s = getenv("CI") != nullptr ? CI_SECONDS : MIN_SECONDS;
	if (text != nullptr && *text != '\0')
		s = std::strtod(text, nullptr);
	return std::max(s, MIN_SECONDS);
}

std::uint64_t env_seed()
{
	const char *text = getenv("TELEMETRY_SOAK_SEED");
	if (text != nullptr && *text != '\0')
		return std::strtoull(text, nullptr, 10);
	return std::random_device{}();
}

std::string fifo_path(std::size_t k)
{
	return "/tmp/source" + std::to_string(k);
}

std::vector<std::string> fifo_paths()
{
	std::vector<std::string> fifos;
	fifos.reserve(SOURCES);
	for (std::size_t k = 0; k < SOURCES; k++)
		fifos.push_back(fifo_path(k));
	return fifos;
}

std::optional<std::string> read_text(const std::string &path)
{
	std::ifstream in(path);
	if (!in)
		return std::nullopt;
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

std::optional<rss_sample> sample_of(pid_t pid, double at)
{
	std::optional<std::string> status =
	    read_text("/proc/" + std::to_string(pid) + "/status");
	if (!status)
		return std::nullopt;
	std::size_t line = status->find("\nVmRSS:");
	if (line == std::string::npos)
		return std::nullopt;
	return rss_sample{at, std::strtol(status->c_str() + line + 7, nullptr, 10),
	                  static_cast<long>(open_descriptors(pid).size())};
}

bool read_record(const std::string &path, producer::record_header *header,
                 std::vector<producer::message_record> *messages)
{
	int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return false;
	bool ok = pread(fd, header, sizeof *header, 0) ==
	          static_cast<ssize_t>(sizeof *header);
	if (ok && messages != nullptr) {
		messages->resize(std::min(header->count, producer::RECORD_CAPACITY));
		auto bytes = static_cast<ssize_t>(messages->size() *
		                                  sizeof(producer::message_record));
		ok = pread(fd, messages->data(), static_cast<std::size_t>(bytes),
		           offsetof(producer::record, messages)) == bytes;
	}
	::close(fd);
	return ok;
}

soak::generation
generation_of(const std::vector<producer::message_record> &records)
{
	soak::generation g;
	for (const producer::message_record &r : records) {
		soak::sent m = {r.seq, std::string(r.bytes, r.len),
		                producer::written_bytes(r), -1};
		if (m.written == m.bytes.size())
			m.returned_us = r.returned_ns / 1000;
		g.messages.push_back(std::move(m));
	}
	return g;
}

// The value the collector takes from a whole message of source k.
std::string value_text(std::size_t k, std::uint32_t seq)
{
	char text[32];
	snprintf(text, sizeof text, "S%zuN%07u", k, static_cast<unsigned>(seq));
	return text;
}

class Soak : public DeviceSandbox {
protected:
	void run();

private:
	double now() const
	{
		return seconds(steady_clock::now() - started_).count();
	}

	// The phases of a run, in order; each returns at a fatal failure.
	//
	// Starts the stand-in, the collector and a writer on every source, and
	// waits for the first package; the run's clock starts there.
	void set_up();
	// Writers killed and replaced at random and the device taken away or
	// failing, up to the run's end; in the fast phase every writer is
	// faster than the cycle and the device stays.
	void chaos();
	// Every writer closes cleanly, the device is back, and a last writer on
	// each source marks the end once its values reach the device: by then
	// every earlier message has been taken.
	void end_markers();
	// The ledger balanced, shown and its faults reported; then the rates
	// and the collector's memory and descriptors.
	soak::ledger check_ledger(const std::vector<device_write> &log,
	                          const std::vector<std::size_t> &unread);
	void check_rates(const soak::ledger &l,
	                 const std::vector<device_write> &log);
	void check_memory(const std::optional<rss_sample> &last);

	// The parts of the chaos: writers and the device that are due back,
	// the switch to the fast phase, and a kill or a device event when one
	// is due.
	void bring_back(double t, bool fast);
	void start_fast_phase();
	void make_trouble(double t);

	void start_collector();
	void start_writer(std::size_t k, const writer_kind &kind,
	                  bool end_marker = false);
	// Ends a writer: SIGKILL at a moment its record is exact (torn: between
	// the two writes of a message, where it has one), or a clean close.
	void kill_writer(std::size_t k, bool torn);
	void stop_writer(std::size_t k);
	void finish_writer(std::size_t k, bool killed);
	// Any ends, split or not, at one of the paces.
	writer_kind random_kind(std::span<const long> intervals_us);

	void device_event(bool both);
	void restart_device(const std::vector<std::string> &options);

	// Pumps the collector and the device stand-in, takes in the device's
	// new writes and samples the collector; fails when the collector or a
	// writer ended on its own.
	void tick();
	void idle(double secs);
	// Waits for done, ticking; succeeds too when the run has failed in the
	// meantime, which the caller sees in HasFatalFailure().
	testing::AssertionResult wait_until(const std::string &what,
	                                    const std::function<bool()> &done,
	                                    steady_clock::duration timeout);
	bool collector_blocked_in_reopen();
	bool every_source_delivered_from_end_marker();

	void report(const soak::ledger &l);

	std::uint64_t seed_ = env_seed();
	std::mt19937_64 rng_{seed_};
	steady_clock::time_point started_ = steady_clock::now();
	child *collector_ = nullptr;
	std::vector<std::vector<soak::generation>> gens_ =
	    std::vector<std::vector<soak::generation>>(SOURCES);
	std::vector<std::optional<writer>> writers_ =
	    std::vector<std::optional<writer>>(SOURCES);
	std::vector<std::uint32_t> next_seq_ = std::vector<std::uint32_t>(SOURCES);
	std::vector<std::optional<std::pair<double, writer_kind>>> pending_ =
	    std::vector<std::optional<std::pair<double, writer_kind>>>(SOURCES);
	std::optional<std::pair<double, std::vector<std::string>>> device_back_;
	std::vector<rss_sample> rss_;
	std::optional<rss_sample> first_sample_;
	double next_sample_ = 0;
	double seconds_ = 0;
	int writer_count_ = 0;

	// The chaos's schedule, in seconds of the run.
	double fast_begin_ = 0;
	double fast_end_ = 0;
	double next_kill_ = 0;
	double next_device_ = 0;
	std::int64_t fast_from_us_ = 0; // CLOCK_REALTIME, as the device logs
	std::int64_t fast_to_us_ = 0;
	std::uniform_real_distribution<double> kill_gap_{0.8, 3.0};
	std::uniform_real_distribution<double> device_gap_{4.0, 8.0};
	std::uniform_real_distribution<double> late_{0.25, 0.7};
	std::uniform_int_distribution<std::size_t> any_source_{0, SOURCES - 1};
};

void Soak::start_collector()
{
	// Standard error joined to the terminal: one stream in the order the
	// collector wrote it, which places every report in its cycle.
	std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" 2>&1",
	                                 "package_sender"};
	for (std::string &word :
	     program_command(program_path("package_sender"), fifo_paths()))
		argv.push_back(std::move(word));
	collector_ = &start("package_sender", argv);
}

writer_kind Soak::random_kind(std::span<const long> intervals_us)
{
	std::uniform_int_distribution<std::size_t> ends(0, std::size(ENDS) - 1);
	std::uniform_int_distribution<std::size_t> pace(0, intervals_us.size() - 1);
	return {ENDS[ends(rng_)], intervals_us[pace(rng_)],
	        std::bernoulli_distribution(0.5)(rng_)};
}

void Soak::start_writer(std::size_t k, const writer_kind &kind, bool end_marker)
{
	writer w;
	w.record = std::string(RECORD_DIR) + "/" + std::to_string(writer_count_++);
	w.first_seq = next_seq_[k];
	w.kind = kind;
	gens_[k].emplace_back();
	gens_[k].back().end_marker = end_marker;
	w.proc = &start("soak_producer " + std::to_string(k),
	                {tool_path("soak_producer"), w.record, fifo_path(k),
	                 std::to_string(k), std::to_string(w.first_seq), kind.ends,
	                 std::to_string(kind.interval_us), kind.split ? "1" : "0",
	                 std::to_string(rng_() >> 1)});
	// Ready to be stopped, killed or read once its record is in place (it
	// makes the record before it opens the FIFO).
	const std::string record = w.record;
	child *proc = w.proc;
	writers_[k] = std::move(w);
	EXPECT_TRUE(wait_for(proc->name() + " to make its record",
	                     [&] { return access(record.c_str(), F_OK) == 0; }, 5s,
	                     {collector_, proc}));
}

void Soak::finish_writer(std::size_t k, bool killed)
{
	writer &w = *writers_[k];
	producer::record_header header = {};
	std::vector<producer::message_record> records;
	EXPECT_TRUE(read_record(w.record, &header, &records))
	    << "cannot read " << w.record;
	soak::generation &g = gens_[k].back();
	bool marker = g.end_marker;
	g = generation_of(records);
	g.killed = killed;
	g.end_marker = marker;
	next_seq_[k] = w.first_seq + header.count;
	unlink(w.record.c_str());
	std::erase_if(children, [&](const auto &c) { return c.get() == w.proc; });
	writers_[k].reset();
}

void Soak::kill_writer(std::size_t k, bool torn)
{
	writer &w = *writers_[k];
	pid_t pid = w.proc->pid();
	std::uniform_int_distribution<int> retry_ms(1, 9);
	double give_up = now() + 5;
	for (int attempt = 0;; attempt++) {
		kill(pid, SIGSTOP);
		while (process_state(pid) != 'T' && now() < give_up)
			std::this_thread::sleep_for(1ms);
		producer::record_header header = {};
		std::vector<producer::message_record> records;
		ASSERT_TRUE(read_record(w.record, &header, &records));
		bool exact =
		    process_state(pid) == 'T' &&
		    (header.state == producer::IDLE || header.state == producer::SPLIT);
		bool has_whole = !records.empty() &&
		                 producer::written_bytes(records[0]) == records[0].len;
		bool suits = !torn || !w.kind.split ||
		             header.state == producer::SPLIT || attempt >= 100;
		if (exact && has_whole && suits) {
			kill(pid, SIGKILL);
			ASSERT_TRUE(wait_exit(*w.proc));
			EXPECT_TRUE(killed_by(*w.proc, SIGKILL))
			    << w.proc->name() << " ended with status " << w.proc->status()
			    << ": " << w.proc->err();
			finish_writer(k, true);
			return;
		}
		kill(pid, SIGCONT);
		ASSERT_LT(now(), give_up)
		    << w.proc->name() << " never paused between writes";
		idle(retry_ms(rng_) / 1000.0);
	}
}

void Soak::stop_writer(std::size_t k)
{
	writer &w = *writers_[k];
	const std::uint32_t stop = 1;
	int fd = ::open(w.record.c_str(), O_WRONLY | O_CLOEXEC);
	ASSERT_NE(fd, -1) << errno_text(w.record);
	ASSERT_EQ(
	    pwrite(fd, &stop, sizeof stop, offsetof(producer::record_header, stop)),
	    static_cast<ssize_t>(sizeof stop));
	::close(fd);
	ASSERT_TRUE(wait_exit(*w.proc, 5s));
	EXPECT_TRUE(exited_with(*w.proc, 0))
	    << w.proc->name() << " ended with status " << w.proc->status() << ": "
	    << w.proc->err();
	finish_writer(k, false);
}

void Soak::restart_device(const std::vector<std::string> &options)
{
	start_device(options);
	ASSERT_TRUE(device->running()) << device->err();
}

// The device goes away for a while, or comes back failing its first writes,
// or (both) goes away and comes back failing.
void Soak::device_event(bool both)
{
	ASSERT_TRUE(stop_device());
	std::uniform_int_distribution<int> kind(0, 2);
	std::uniform_int_distribution<int> failures(1, 3);
	std::uniform_real_distribution<double> away(0.2, 1.2);
	std::vector<std::string> options;
	int k = both ? 2 : kind(rng_);
	if (k != 0)
		options = {"--fail-writes", std::to_string(failures(rng_))};
	device_back_ = {now() + (k == 1 ? 0 : away(rng_)), options};
}

void Soak::tick()
{
	collector_->pump();
	device->pump();
	ASSERT_TRUE(collector_->running())
	    << "the collector ended (status " << collector_->status() << ")";
	for (const std::optional<writer> &w : writers_)
		ASSERT_TRUE(!w || w->proc->running())
		    << w->proc->name() << " ended on its own (status "
		    << w->proc->status() << "): " << w->proc->err();
	device_log();
	if (now() >= next_sample_) {
		next_sample_ = now() + 0.5;
		if (auto s = sample_of(collector_->pid(), now()))
			rss_.push_back(*s);
	}
}

void Soak::idle(double secs)
{
	double until = now() + secs;
	do {
		tick();
		if (HasFatalFailure())
			return;
		std::this_thread::sleep_for(5ms);
	} while (now() < until);
}

testing::AssertionResult Soak::wait_until(const std::string &what,
                                          const std::function<bool()> &done,
                                          steady_clock::duration timeout)
{
	return wait_for(what,
	                [&] {
		                tick();
		                return HasFatalFailure() || done();
	                },
	                timeout, {collector_});
}

bool Soak::collector_blocked_in_reopen()
{
	const std::string &out = collector_->out();
	std::vector<std::string> fifos = fifo_paths();
	return std::any_of(fifos.begin(), fifos.end(),
	                   [&](const std::string &f) {
		                   return out.ends_with(reopening(f));
	                   }) &&
	       blocked_opening(collector_->pid());
}

bool Soak::every_source_delivered_from_end_marker()
{
	std::vector<bool> seen(SOURCES);
	for (const device_write &e : device_log()) {
		if (e.failed)
			continue;
		for (std::size_t k = 0; k < SOURCES; k++) {
			if (!gens_[k].back().end_marker)
				continue;
			std::uint32_t first = writers_[k]->first_seq;
			std::string prefix = " VALUE_ID=" + std::to_string(k) + " VALUE=";
			std::size_t at = e.text.find(prefix);
			if (at == std::string::npos)
				continue;
			std::string value = e.text.substr(at + prefix.size(), 10);
			std::uint32_t seq = 0;
			const char *digits =
			    value.c_str() + std::min<std::size_t>(3, value.size());
			std::from_chars(digits, value.c_str() + value.size(), seq);
			if (seq >= first && value == value_text(k, seq))
				seen[k] = true;
		}
	}
	return std::all_of(seen.begin(), seen.end(), [](bool b) { return b; });
}

void Soak::set_up()
{
	seconds_ = env_seconds();
	std::printf("soak: %.0f s, seed %" PRIu64
	            " (TELEMETRY_SOAK_SECONDS, TELEMETRY_SOAK_SEED)\n",
	            seconds_, seed_);
	ASSERT_EQ(mkdir(RECORD_DIR, 0755), 0) << errno_text(RECORD_DIR);

	start_device();
	ASSERT_TRUE(device->running());
	start_collector();
	for (std::size_t k = 0; k < SOURCES; k++)
		start_writer(k, random_kind(CHAOS_INTERVALS_US));
	ASSERT_TRUE(wait_until(
	    "the first package", [&] { return !device_log().empty(); }, 15s));
	if (HasFatalFailure())
		return;
	started_ = steady_clock::now();
	// Its descriptors now: the terminal, the sources and the device.
	first_sample_ = sample_of(collector_->pid(), 0);
	ASSERT_TRUE(first_sample_.has_value()) << "cannot sample the collector";
	rss_.clear();
	next_sample_ = 0;
}

void Soak::chaos()
{
	fast_begin_ = std::max(WARM_UP + 3, 0.45 * seconds_);
	fast_end_ =
	    fast_begin_ + std::clamp(0.15 * seconds_, FAST_PHASE, MAX_FAST_PHASE);
	// The warm-up meets every path once: a kill, a device that comes back
	// failing, so that the memory the collector uses is in use after it.
	next_kill_ = 1.5;
	next_device_ = 3;
	bool fast_done = false;
	while (now() < seconds_) {
		idle(0);
		if (HasFatalFailure())
			return;
		double t = now();
		bool fast = t >= fast_begin_ && t < fast_end_;
		if (t >= fast_begin_ + FAST_SETTLE && fast_from_us_ == 0)
			fast_from_us_ = realtime_us();
		if (t >= fast_end_ && fast_to_us_ == 0)
			fast_to_us_ = realtime_us();
		ASSERT_NO_FATAL_FAILURE(bring_back(t, fast));
		if (fast && !fast_done) {
			fast_done = true;
			ASSERT_NO_FATAL_FAILURE(start_fast_phase());
		} else if (!fast) {
			ASSERT_NO_FATAL_FAILURE(make_trouble(t));
		}
	}
}

// Writers and the device due back, and in the fast phase all of them at
// once, the device without failures.
void Soak::bring_back(double t, bool fast)
{
	for (std::size_t k = 0; k < SOURCES; k++) {
		auto &p = pending_[k];
		if (p && (p->first <= t || fast)) {
			start_writer(k, p->second);
			p.reset();
		}
	}
	if (device_back_ && (device_back_->first <= t || fast)) {
		restart_device(fast ? std::vector<std::string>{}
		                    : device_back_->second);
		device_back_.reset();
	}
}

// Every writer replaced by a fast one; the chaos goes on after the phase.
void Soak::start_fast_phase()
{
	for (std::size_t k = 0; k < SOURCES; k++) {
		ASSERT_NO_FATAL_FAILURE(kill_writer(k, true));
		start_writer(k, random_kind(FAST_INTERVALS_US));
	}
	next_kill_ = fast_end_ + 1;
	next_device_ = fast_end_ + 2;
}

// A writer killed, replaced at once or a little later; the device taken
// away or failing, where it is time for that.
void Soak::make_trouble(double t)
{
	if (t >= next_kill_) {
		next_kill_ = t + kill_gap_(rng_);
		std::size_t k = any_source_(rng_);
		if (writers_[k]) {
			ASSERT_NO_FATAL_FAILURE(
			    kill_writer(k, std::bernoulli_distribution(0.6)(rng_)));
			writer_kind kind = random_kind(CHAOS_INTERVALS_US);
			if (std::bernoulli_distribution(0.5)(rng_))
				start_writer(k, kind);
			else
				pending_[k] = {now() + late_(rng_), kind};
		}
	}
	if (t >= next_device_ && !device_back_ && t < seconds_ - 3) {
		next_device_ = t + device_gap_(rng_);
		device_event(t < WARM_UP);
	}
}

void Soak::end_markers()
{
	if (device_back_) {
		ASSERT_NO_FATAL_FAILURE(restart_device(device_back_->second));
		device_back_.reset();
	}
	for (std::size_t k = 0; k < SOURCES; k++) {
		pending_[k].reset();
		if (writers_[k]) {
			ASSERT_NO_FATAL_FAILURE(stop_writer(k));
		}
		start_writer(k, END_MARKER, true);
	}
	testing::AssertionResult ended = wait_until(
	    "the end markers' values at the device",
	    [&] { return every_source_delivered_from_end_marker(); }, 30s);
	EXPECT_TRUE(ended);
	if (HasFatalFailure())
		return;
	for (std::size_t k = 0; k < SOURCES; k++)
		ASSERT_NO_FATAL_FAILURE(stop_writer(k));
	// With no writer left the collector ends up waiting in a reopen, all it
	// printed printed.  A run that did not end is balanced all the same, for
	// the faults that kept it from ending.
	if (ended) {
		EXPECT_TRUE(wait_until(
		    "the collector to wait for a writer",
		    [&] { return collector_blocked_in_reopen(); }, 15s));
	}
}

void Soak::run()
{
	set_up();
	if (HasFatalFailure())
		return;
	chaos();
	if (HasFatalFailure())
		return;
	end_markers();
	if (HasFatalFailure())
		return;
	idle(0);
	const std::vector<device_write> log = device_log();
	std::optional<rss_sample> last = sample_of(collector_->pid(), now());
	// What the FIFOs still hold, read once the collector has gone: held open
	// meanwhile, so that their bytes stay.  The stop writes what its reports
	// counted and not yet wrote, the values it took in its last cycle too.
	std::vector<int> fifos;
	for (const std::string &f : fifo_paths())
		fifos.push_back(::open(f.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
	collector_->stop(SIGTERM);
	EXPECT_TRUE(killed_by(*collector_, SIGTERM))
	    << "the collector ended with status " << collector_->status();
	std::vector<std::size_t> unread;
	for (int fd : fifos) {
		EXPECT_NE(fd, -1) << errno_text("open a FIFO to read what is left");
		std::size_t n = 0;
		std::array<char, 4096> buffer;
		for (ssize_t got;
		     fd != -1 && (got = ::read(fd, buffer.data(), buffer.size())) > 0;)
			n += static_cast<std::size_t>(got);
		unread.push_back(n);
		if (fd != -1)
			::close(fd);
	}

	soak::ledger l = check_ledger(log, unread);
	check_rates(l, log);
	check_memory(last);
}

soak::ledger Soak::check_ledger(const std::vector<device_write> &log,
                                const std::vector<std::size_t> &unread)
{
	soak::ledger l = soak::balance(
	    gens_, soak::parse_output(collector_->out(), fifo_paths()), log,
	    unread);
	report(l);
	for (const std::string &f : l.faults)
		ADD_FAILURE() << f;
	return l;
}

// The packages a second over the run, and while every writer was faster
// than the cycle, when the cycle's own pace sets the rate.
void Soak::check_rates(const soak::ledger &l,
                       const std::vector<device_write> &log)
{
	std::size_t fast_packages = 0;
	std::int64_t first_us = 0;
	std::int64_t last_us = 0;
	for (const device_write &e : log) {
		if (e.failed || e.time_us < fast_from_us_ || e.time_us > fast_to_us_)
			continue;
		if (fast_packages++ == 0)
			first_us = e.time_us;
		last_us = e.time_us;
	}
	double fast_rate = fast_packages > 1
	                       ? static_cast<double>(fast_packages - 1) * 1e6 /
	                             static_cast<double>(last_us - first_us)
	                       : 0;
	double rate =
	    log.size() > 1
	        ? static_cast<double>(l.packages) * 1e6 /
	              static_cast<double>(log.back().time_us - log.front().time_us)
	        : 0;
	std::printf("packages: %zu delivered, %.2f a second (%.2f with every "
	            "writer faster than the cycle); %zu refused by the device, %ld "
	            "not written for want of a device\n",
	            l.packages, rate, fast_rate, l.refused, l.unopened);
	EXPECT_GE(fast_rate, MIN_FAST_RATE)
	    << fast_packages << " packages while every writer was fast";
}

// After the warm-up the collector's resident memory stays flat, and at the
// end it holds the descriptors it held at the first package.
void Soak::check_memory(const std::optional<rss_sample> &last)
{
	std::vector<rss_sample> after;
	std::copy_if(rss_.begin(), rss_.end(), std::back_inserter(after),
	             [](const rss_sample &r) { return r.at >= WARM_UP; });
	ASSERT_FALSE(after.empty()) << "no sample of the collector's memory";
	ASSERT_TRUE(last.has_value()) << "no last sample of the collector";
	long top = std::max_element(after.begin(), after.end(),
	                            [](const rss_sample &a, const rss_sample &b) {
		                            return a.kib < b.kib;
	                            })
	               ->kib;
	std::printf("collector: %ld KiB resident after the warm-up, at most %ld "
	            "KiB later, %ld KiB at the end (%zu samples); %ld "
	            "descriptors at the first package, %ld at the end\n",
	            after.front().kib, top, last->kib, after.size(),
	            first_sample_->fds, last->fds);
	EXPECT_LE(top - after.front().kib, RSS_SLACK_KIB)
	    << "the collector's resident memory grew";
	EXPECT_EQ(last->fds, first_sample_->fds)
	    << "the collector holds other descriptors than at the start";
}

void Soak::report(const soak::ledger &l)
{
	std::printf("%-6s %7s %5s %7s %6s %9s %6s %7s %8s %9s %5s %5s %6s %6s "
	            "%9s\n",
	            "source", "writers", "kills", "written", "read", "delivered",
	            "passed", "dropped", "left-out", "remaining", "torn", "alone",
	            "joined", "unsure", "end-marks");
	for (std::size_t k = 0; k < l.sources.size(); k++) {
		const soak::source_ledger &s = l.sources[k];
		std::printf("%-6zu %7zu %5zu %7zu %6zu %9zu %6zu %7ld %8ld %9zu %5zu "
		            "%5zu %6zu %6zu %4zu/%-4zu\n",
		            k, s.writers, s.kills, s.written, s.read, s.delivered,
		            s.passed, s.dropped, s.left_out, s.remaining, s.torn,
		            s.torn_alone, s.torn_joined, s.torn_unsure,
		            s.marker_delivered, s.marker_written);
	}
	std::printf(
	    "written: whole messages (every write returned) before the end "
	    "markers;\nread: values framed from what the collector read, end "
	    "markers' too; passed:\nread and not delivered, which dropped and "
	    "left-out, the collector's counts,\nmust add up to; remaining: never "
	    "taken; torn: begun but torn by a kill, taken\nas a value of its own "
	    "or joined with the next writer's first, or either\n(unsure) where "
	    "nothing delivered tells; end-marks: the last writers'\nmessages, "
	    "delivered of written\n");
}

TEST_F(Soak, EveryMessageIsAccountedForUnderFaults)
{
	run();
}

} // namespace
} // namespace e2e
