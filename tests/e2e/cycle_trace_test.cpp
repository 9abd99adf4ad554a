// The system calls of package_sender's cycle, traced natively with strace
// and, for a cross build, under the emulator with its own trace of the
// guest's calls, both held to the same expectation.
#include "sandbox.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace e2e {
namespace {

using namespace std::string_literals;

constexpr int SOURCES = 2;
constexpr std::size_t SETUP_CYCLES = 2; // opens, first outputs
constexpr std::size_t STEADY_CYCLES = 8;
constexpr auto FEED_PERIOD = 20ms; // several values per cycle
constexpr auto RUN_TIMEOUT = 60s;  // under the emulator too

// One traced call: its name (sleeps all named "sleep") and what its first
// argument's descriptor is ("source 0", "device", "stdout", "stderr",
// "other"), or "" when it takes none.
struct call {
	std::string name;
	std::string target;

	bool operator==(const call &) const = default;
};

std::string text_of(const call &c)
{
	return c.target.empty() ? c.name : c.name + " " + c.target;
}

using cycle = std::vector<call>;

struct trace {
	std::vector<cycle> cycles;    // the steady ones, between two sleeps
	std::set<std::string> sleeps; // the sleeping calls' own names
	// The collector's tick (SIGALRM, once a second) interrupts a blocking
	// call: the call, the signal and its return are left out, and the call
	// made again counts once.  Another signal's return stays in the trace
	// as a call of its own.
	std::size_t interruptions = 0;
};

bool is_sleep(const std::string &name)
{
	return name == "nanosleep" || name == "clock_nanosleep" ||
	       name == "clock_nanosleep_time64";
}

// Reads a trace as strace writes it ("read(3, ...) = 4") or as the emulator
// does ("1234 read(3,...) = 4"), naming descriptors by what they were
// opened on.
trace parse_trace(const std::string &path,
                  const std::vector<std::string> &sources)
{
	static const std::regex call_line(R"(^(?:\d+ +)?([a-z_0-9]+)\((-?\d+)?)");
	static const std::regex open_line(
	    R"(^(?:\d+ +)?open(?:at)?\((?:AT_FDCWD, ?)?"([^"]*)\".*\) += +(\d+))");
	std::map<std::string, std::string> fds = {{"1", "stdout"}, {"2", "stderr"}};
	std::vector<cycle> all(1);
	trace t;
	std::ifstream in(path);
	std::string line;
	std::smatch m;
	static const std::regex signal_line(R"(^(?:\d+ +)?--- (SIG[A-Z0-9]+))");
	// strace's "= ? ERESTARTSYS"; the emulator's "= -1 errno=4" (EINTR)
	// or one of the kernel's restart numbers (512 to 516).
	static const std::regex interrupted(
	    R"(= \? ERESTART|= -1 errno=(4|51[2-6]) )");
	// The call the tick interrupted, until it is made again, and whether
	// the tick's return from its handler is still to come.
	std::optional<call> again;
	bool tick_return = false;
	while (std::getline(in, line)) {
		if (std::regex_search(line, m, signal_line)) {
			if (m[1] == "SIGALRM") {
				t.interruptions++;
				tick_return = true;
			}
			continue;
		}
		if (tick_return && line.find("sigreturn(") != std::string::npos) {
			tick_return = false;
			continue;
		}
		if (std::regex_search(line, m, open_line)) {
			const std::string opened = m[1];
			std::string what = "other";
			if (opened == DEVICE)
				what = "device";
			for (std::size_t k = 0; k < sources.size(); k++)
				if (opened == sources[k])
					what = "source " + std::to_string(k);
			fds[m[2]] = what;
		}
		if (!std::regex_search(line, m, call_line))
			continue;
		const std::string name = m[1];
		std::string target;
		if (m[2].matched)
			target = fds.contains(m[2]) ? fds[m[2]] : "other";
		const call made = {is_sleep(name) ? "sleep" : name, target};
		const bool made_again = again && *again == made;
		again.reset();
		if (std::regex_search(line, interrupted)) {
			again = made;
			if (made_again)
				continue; // interrupted once more
		} else if (made_again) {
			continue;
		}
		if (is_sleep(name)) {
			t.sleeps.insert(name);
			all.emplace_back();
			continue;
		}
		all.back().push_back(made);
	}
	// The last cycle may be cut short by the end of the run.
	if (all.size() > SETUP_CYCLES + 1)
		t.cycles.assign(all.begin() + SETUP_CYCLES, all.end() - 1);
	return t;
}

// The calls every cycle must make, in this order, and the writes it may add
// anywhere after the reads: the cycle's report lines and progress output.
cycle required_calls()
{
	cycle c;
	for (int k = 0; k < SOURCES; k++)
		c.push_back({"read", "source " + std::to_string(k)});
	c.push_back({"write", "device"});
	return c;
}

bool is_optional_write(const call &c)
{
	return c.name == "write" && (c.target == "stderr" || c.target == "stdout");
}

// Under qemu-user the guest has no vDSO, so the clock read after each
// source's read shows as a call of its own; natively it is no call at all.
bool is_clock_read(const call &c)
{
	return c.name == "clock_gettime" || c.name == "clock_gettime64";
}

// A cycle held up for longer than a pause (the feeder stalled on a busy
// machine) reads the sources before the last again where new bytes came:
// one poll, then a read of each of those, before the package.
bool is_held_up_form(const cycle &required)
{
	const std::size_t reads = SOURCES;
	if (required.size() < reads + 2)
		return false;
	const std::string &poll = required[reads].name;
	if (poll != "poll" && poll != "ppoll" && poll != "ppoll_time64")
		return false;
	for (std::size_t i = reads + 1; i + 1 < required.size(); i++)
		if (required[i].name != "read" ||
		    required[i].target == "source " + std::to_string(SOURCES - 1))
			return false;
	cycle plain(required.begin(), required.begin() + reads);
	plain.push_back(required.back());
	return plain == required_calls();
}

// Empty when the cycle is the required calls plus at most one of each
// optional write (and a clock read per source under the emulator), else
// what is wrong with it.  *held_up tells a cycle of the held-up form.
std::string check_cycle(const cycle &c, bool *held_up)
{
	cycle required;
	std::map<std::string, int> extra;
	int clock_reads = 0;
	for (const call &one : c) {
		if (is_optional_write(one))
			extra[text_of(one)]++;
		else if (is_clock_read(one))
			clock_reads++;
		else
			required.push_back(one);
	}
	std::string wrong;
	*held_up = required != required_calls() && is_held_up_form(required);
	if (required != required_calls() && !*held_up)
		wrong += "calls other than one read per source and one write";
	if (clock_reads > 0 && getenv("TELEMETRY_EMULATOR") == nullptr)
		wrong += (wrong.empty() ? "" : "; ") + "clock reads as calls"s;
	if (clock_reads > SOURCES)
		wrong += (wrong.empty() ? "" : "; ") + std::to_string(clock_reads) +
		         " clock reads";
	for (const auto &[what, n] : extra)
		if (n > 1)
			wrong +=
			    (wrong.empty() ? "" : "; ") + std::to_string(n) + " × " + what;
	return wrong;
}

std::string describe(const cycle &c)
{
	std::string text;
	for (const call &one : c)
		text += (text.empty() ? "" : ", ") + text_of(one);
	return text + ", sleep";
}

std::size_t count_in(const trace &t, const call &what)
{
	std::size_t n = 0;
	for (const cycle &c : t.cycles)
		n += static_cast<std::size_t>(std::count(c.begin(), c.end(), what));
	return n;
}

// How the collector's standard output is connected: to the harness's
// terminal (line-buffered: a progress line a write) or to a file (fully
// buffered: progress writes come a buffer at a time).
struct output_case : named_case {
	bool to_file; // cppcheck-suppress unusedStructMember
};

class CycleTrace : public DeviceSandbox,
                   public testing::WithParamInterface<output_case> {
protected:
	void SetUp() override
	{
		DeviceSandbox::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		if (access("/usr/bin/strace", X_OK) != 0)
			SKIP_OR_FAIL_UNDER_CI("strace is not installed (Debian "
			                      "package strace)");
	}

	// Runs command (the collector on sources, traced into trace_file)
	// while feeding every source, until the device has had enough writes.
	void run_traced(const std::string &name, std::vector<std::string> command,
	                const std::vector<std::string> &sources)
	{
		if (GetParam().to_file)
			command.insert(
			    command.begin(),
			    {"sh", "-c", "exec \"$@\" >/tmp/" + name + ".out", "sh"});
		const std::size_t before = device_log().size();
		child &collector = start(name, command);
		std::vector<std::unique_ptr<fifo_writer>> writers;
		for (const std::string &path : sources) {
			writers.push_back(std::make_unique<fifo_writer>());
			ASSERT_TRUE(writers.back()->open(path, collector, 30s))
			    << transcript();
		}
		const std::size_t want = before + SETUP_CYCLES + STEADY_CYCLES + 2;
		const steady_clock::time_point deadline =
		    steady_clock::now() + RUN_TIMEOUT;
		for (int n = 0; device_log().size() < want; n++) {
			ASSERT_LT(steady_clock::now(), deadline)
			    << "the device got too few packages\n"
			    << transcript();
			ASSERT_TRUE(collector.running()) << transcript();
			for (std::size_t k = 0; k < writers.size(); k++)
				ASSERT_TRUE(writers[k]->put("v" + std::to_string(k) + "." +
				                            std::to_string(n) + "\0"s));
			std::this_thread::sleep_for(FEED_PERIOD);
		}
		collector.stop();
	}

	// Checks every steady cycle of the trace; returns it for comparison.
	trace checked(const std::string &trace_file,
	              const std::vector<std::string> &sources)
	{
		trace t = parse_trace(trace_file, sources);
		EXPECT_GE(t.cycles.size(), STEADY_CYCLES) << trace_file;
		EXPECT_FALSE(t.sleeps.empty()) << trace_file;
		// A tick a second is one in five cycles of 200 ms; one a cycle
		// leaves room for a slow machine's longer cycles.
		EXPECT_LE(t.interruptions, t.cycles.size() + SETUP_CYCLES + 2)
		    << trace_file;
		std::size_t held_up = 0;
		for (std::size_t i = 0; i < t.cycles.size(); i++) {
			bool was_held_up = false;
			std::string wrong = check_cycle(t.cycles[i], &was_held_up);
			EXPECT_EQ(wrong, "") << trace_file << ", steady cycle " << i << ": "
			                     << describe(t.cycles[i]);
			held_up += was_held_up ? 1 : 0;
		}
		if (held_up > 0)
			std::cout << trace_file << ": " << held_up
			          << " cycles held up by the feed, read again\n";
		const std::size_t stdout_writes = count_in(t, {"write", "stdout"});
		if (GetParam().to_file) {
			EXPECT_LE(stdout_writes * 4, t.cycles.size())
			    << "progress writes to a file are not buffered";
		}
		return t;
	}

	// A trace's steady cycles in one line each, for the test's output.
	static std::string summary(const std::string &what, const trace &t)
	{
		std::string sleeps;
		for (const std::string &s : t.sleeps)
			sleeps += " " + s;
		std::ostringstream text;
		text << what << ": " << t.cycles.size() << " cycles, sleeping by"
		     << sleeps << ", " << count_in(t, {"write", "stderr"})
		     << " report writes, " << count_in(t, {"write", "stdout"})
		     << " progress writes, " << t.interruptions << " ticks";
		if (!t.cycles.empty())
			text << "; first: " << describe(t.cycles.front());
		return text.str();
	}
};

TEST_P(CycleTrace, EachCycleReadsEverySourceOnceWritesOnceAndSleeps)
{
	// Under the emulator the native build runs first, the same way, so
	// that the output sets both side by side.
	const bool emulated = getenv("TELEMETRY_EMULATOR") != nullptr;
	start_device();
	const std::vector<std::string> native_sources = {"/tmp/n0", "/tmp/n1"};
	// strace leaves its tracee running when it ends; the tracee ends with
	// it by its parent-death signal.
	run_traced("native",
	           {"/usr/bin/strace", "-o", "/tmp/native.trace",
	            "/usr/bin/setpriv", "--pdeathsig", "KILL",
	            emulated ? tool_path("package_sender")
	                     : program_path("package_sender"),
	            native_sources[0], native_sources[1]},
	           native_sources);
	if (HasFatalFailure())
		return;
	std::cout << summary("native", checked("/tmp/native.trace", native_sources))
	          << '\n';
	if (!emulated)
		return;

	const std::vector<std::string> guest_sources = {"/tmp/g0", "/tmp/g1"};
	setenv("QEMU_STRACE", "1", 1);
	setenv("QEMU_LOG_FILENAME", "/tmp/guest.trace", 1);
	run_traced("guest",
	           program_command(program_path("package_sender"), guest_sources),
	           guest_sources);
	unsetenv("QEMU_STRACE");
	unsetenv("QEMU_LOG_FILENAME");
	if (HasFatalFailure())
		return;
	std::cout << summary("emulated", checked("/tmp/guest.trace", guest_sources))
	          << '\n';
}

INSTANTIATE_TEST_SUITE_P(Output, CycleTrace,
                         testing::Values(output_case{{"ToATerminal"}, false},
                                         output_case{{"ToAFile"}, true}),
                         case_name());

} // namespace
} // namespace e2e
