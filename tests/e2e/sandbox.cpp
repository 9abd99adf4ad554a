// The test fixture: each test's sandbox, its children, the device stand-in
// and its record, and the simulated cpufreq file.
#include "sandbox.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace e2e {

namespace {

// As the process started: a later test in the same process finds itself
// root inside the user namespace an earlier one entered.
const bool real_root = geteuid() == 0;

// Splits at runs of white space and knows no quoting, so a word cannot itself hold a blank. Empty
// text gives no words.
std::vector<std::string> words(const char *text)
{
	std::vector<std::string> all;
	std::istringstream in(text);
	std::string word;
	while (in >> word)
		all.push_back(word);
	return all;
}

} // namespace

std::string program_path(const char *name)
{
	const char *dir = getenv("TELEMETRY_BIN_DIR");
	return std::string(dir != nullptr ? dir : BIN_DIR) + "/" + name;
}

std::vector<std::string> program_command(const std::string &path,
                                         const std::vector<std::string> &args)
{
	const char *emulator = getenv("TELEMETRY_EMULATOR");
	// With no emulator the command starts at path. With "qemu-arm-static -L
	// /usr/arm-linux-gnueabihf" it is those three words, then path, then args.
	std::vector<std::string> argv = words(emulator != nullptr ? emulator : "");
	argv.push_back(path);
	argv.insert(argv.end(), args.begin(), args.end());
	return argv;
}

std::string tool_path(const char *name)
{
	return std::string(BIN_DIR) + "/" + name;
}

bool can_switch_users()
{
	return real_root;
}

bool device_mounted()
{
	// The blanks around DEVICE make it match a whole field, not the start of a longer path. In
	// mountinfo the file system's type follows the lone "-", so " - fuse" also takes subtypes such
	// as "fuse.name".
	std::ifstream mounts("/proc/self/mountinfo");
	std::string line;
	while (std::getline(mounts, line))
		if (contains(line, std::string(" ") + DEVICE + " ") &&
		    contains(line, " - fuse"))
			return true;
	return false;
}

// ---- the simulated cpufreq file ----

void set_cpu_freq(const std::string &text, mode_t mode)
{
	// The host's own cpufreq directory, where there is one, is hidden too.
	struct statfs fs = {};
	// A tmpfs here means an earlier call has mounted it, so later calls only replace the file.
	if (statfs(CPU_DIR, &fs) == -1 || fs.f_type != TMPFS_MAGIC) {
		std::string why = mount_cpufreq_dir();
		ASSERT_EQ(why, "");
	}
	// Replaced whole, so a reader sees the old text or the new one.
	std::string next = std::string(FREQ_DIR) + "/.next";
	// Written beside FREQ_FILE, since a rename replaces its target in one step only within one
	// file system.
	write_file(next, text, mode);
	// The umask may have taken bits from the mode given to open(); chmod sets it exactly.
	ASSERT_EQ(chmod(next.c_str(), mode), 0) << errno_text(next);
	ASSERT_EQ(rename(next.c_str(), FREQ_FILE), 0) << errno_text(FREQ_FILE);
}

void remove_cpu_freq()
{
	unlink(FREQ_FILE);
}

void write_file(const std::string &path, const std::string &bytes, mode_t mode)
{
	// The mode counts only when the file is created, and not for this descriptor: a new 0444 file
	// can still be written here.
	int fd =
	    ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, mode);
	ASSERT_NE(fd, -1) << errno_text(path);
	ASSERT_EQ(::write(fd, bytes.data(), bytes.size()),
	          static_cast<ssize_t>(bytes.size()))
	    << errno_text(path);
	::close(fd);
}

bool contains(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

std::size_t count_of(const std::string &text, const std::string &part)
{
	std::size_t n = 0;
	// Matches do not overlap, as each search starts past the last one: "aa" is counted twice in
	// "aaaa". The step is the length of part, so part must not be empty.
	for (std::size_t at = text.find(part); at != std::string::npos;
	     at = text.find(part, at + part.size()))
		n++;
	return n;
}

// ---- processes ----

namespace {

// A file that cannot be read, as when the process is gone, gives empty text, which the callers
// below take as "unknown".
std::string proc_text(pid_t pid, const char *name)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

// The system call pid sleeps in, with its first argument: read twice around
// the state, so that a call it left in between is not taken for one it is
// in.  -1 when it sleeps in none.
long sleeping_call(pid_t pid, long *arg)
{
	std::string call = proc_text(pid, "syscall");
	if (process_state(pid) != 'S' || proc_text(pid, "syscall") != call)
		return -1;
	char *end = nullptr;
	// The line starts with the call's number in decimal and its arguments in hexadecimal: "0 0x3
	// ..." gives nr 0 and argument 3. For a process on a CPU it is the word "running", where
	// strtol finds no digits and leaves end at the start.
	long nr = std::strtol(call.c_str(), &end, 10);
	if (end == call.c_str())
		return -1;
	*arg = std::strtol(end, nullptr, 16);
	return nr;
}

} // namespace

char process_state(pid_t pid)
{
	std::string stat = proc_text(pid, "stat");
	// The program's name stands in parentheses and may hold blanks and a ')' itself, so the last
	// ')' is the one that ends it. In "42 (a) b) S 1" the state is two characters after that one.
	std::size_t paren = stat.rfind(')');
	return paren == std::string::npos || paren + 2 >= stat.size()
	           ? '?'
	           : stat[paren + 2];
}

bool blocked_reading(pid_t pid, const std::string &path)
{
	long fd = -1;
	if (sleeping_call(pid, &fd) != SYS_read)
		return false;
	// With an error code a vanished descriptor gives an empty path, which does not match, in place
	// of an exception. The link's text is compared as it is, so path must be spelled as the kernel
	// shows it.
	std::error_code error;
	return std::filesystem::read_symlink("/proc/" + std::to_string(pid) +
	                                         "/fd/" + std::to_string(fd),
	                                     error) == path;
}

bool blocked_opening(pid_t pid)
{
	long dir = -1;
	long nr = sleeping_call(pid, &dir);
#ifdef SYS_open
	if (nr == SYS_open)
		return true;
#endif
	// This does not tell which file is being opened; a caller that needs to know must find out in
	// some other way.
	return nr == SYS_openat;
}

std::vector<int> open_descriptors(pid_t pid)
{
	std::vector<int> fds;
	DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
	if (dir == nullptr)
		return fds;
	// Besides "." and ".." the names are descriptor numbers. Asked about the calling process, the
	// list includes the descriptor opendir itself uses.
	while (const dirent *e = readdir(dir))
		if (e->d_name[0] != '.')
			fds.push_back(
			    static_cast<int>(std::strtol(e->d_name, nullptr, 10)));
	closedir(dir);
	std::sort(fds.begin(), fds.end());
	return fds;
}

// ---- fixture ----

void Sandbox::SetUp()
{
	std::string why = enter_sandbox();
	if (!why.empty())
		SKIP_OR_FAIL_UNDER_CI("cannot make the test's sandbox: " + why + "; " +
		                      SANDBOX_REMEDY);
}

void DeviceSandbox::SetUp()
{
	Sandbox::SetUp();
	// A skip or fatal failure in the base SetUp returns only from that function, so it has to be
	// looked for here.
	if (IsSkipped() || HasFatalFailure())
		return;
	std::string why = fuse_problem();
	if (!why.empty())
		SKIP_OR_FAIL_UNDER_CI("cannot use FUSE for the device stand-in: " +
		                      why + "; " + FUSE_REMEDY);
}

void Sandbox::TearDown()
{
	// Programs first, then the stand-in, which unmounts on SIGTERM.
	for (auto &c : children)
		if (c.get() != device)
			c->stop();
	if (device != nullptr)
		device->stop();
	if (device_mounted())
		umount2(DEVICE, MNT_DETACH);
	if (log_fd_ >= 0)
		::close(log_fd_);
	log_fd_ = -1;
	// After the stops, so that last words are included, and before the children and their output
	// are cleared.
	if (HasFailure())
		std::fprintf(stderr, "%s", transcript().c_str());
	children.clear();
}

child &Sandbox::start(const std::string &name,
                      const std::vector<std::string> &argv,
                      const spawn_options &options)
{
	// Each child is held by pointer, so the references handed out stay good when the vector grows;
	// they end when the child is erased from it.
	children.push_back(std::make_unique<child>(name, argv, options));
	return *children.back();
}

child &Sandbox::start_program(const char *name,
                              const std::vector<std::string> &args,
                              const spawn_options &options)
{
	return start(name, program_command(program_path(name), args), options);
}

child &Sandbox::start_device(const std::vector<std::string> &extra)
{
	std::vector<std::string> argv = {tool_path("packet_receiver_stub"), "--log",
	                                 DEVICE_LOG};
	argv.insert(argv.end(), extra.begin(), extra.end());
	argv.emplace_back(DEVICE);
	device = &start("packet_receiver_stub", argv);
	// This failure is not fatal, as the function must return a reference. A test that cannot go on
	// without the device checks it itself.
	EXPECT_TRUE(wait_for("the device stand-in to mount", device_mounted, 10s,
	                     {device}));
	return *device;
}

testing::AssertionResult Sandbox::stop_device()
{
	if (device == nullptr || !device->running())
		return testing::AssertionFailure() << "no device stand-in is running";
	device->stop(SIGTERM, 5s);
	if (!exited_with(*device, 0))
		return testing::AssertionFailure()
		       << "the device stand-in ended with status " << device->status();
	if (device_mounted())
		return testing::AssertionFailure()
		       << "the device stand-in left " << DEVICE << " mounted";
	return testing::AssertionSuccess();
}

testing::AssertionResult Sandbox::remove_device()
{
	// The stand-in's mount, if any, and the placeholder's.
	while (umount2(DEVICE, MNT_DETACH) == 0) {
	}
	// A mount point cannot be unlinked, so the loop above goes on until nothing is left to
	// unmount.
	if (unlink(DEVICE) == -1)
		return testing::AssertionFailure() << errno_text("unlink");
	return testing::AssertionSuccess();
}

// Each round asks done() before it looks at the children or the clock, so a condition that already
// holds succeeds even with a timeout of zero.
testing::AssertionResult
Sandbox::wait_for(const std::string &what, const std::function<bool()> &done,
                  steady_clock::duration timeout,
                  const std::vector<child *> &must_live)
{
	auto deadline = steady_clock::now() + timeout;
	for (;;) {
		for (auto &c : children)
			c->pump();
		if (done())
			return testing::AssertionSuccess();
		for (child *c : must_live)
			if (!c->running()) {
				// The child may have met the condition and ended just after done() was asked, so
				// it is asked once more before this counts as a failure.
				if (done())
					return testing::AssertionSuccess();
				return testing::AssertionFailure()
				       << c->name() << " ended (status " << c->status()
				       << ") while waiting for " << what;
			}
		if (steady_clock::now() >= deadline)
			return testing::AssertionFailure()
			       << "timed out waiting for " << what;
		std::this_thread::sleep_for(10ms);
	}
}

namespace {

// FAIL() returns from the function it is in, which must be void, so device_log cannot use it
// directly. The failure is recorded and device_log goes on with the next line.
void fail_on(const std::string &line)
{
	FAIL() << "the device stand-in's record has the line \"" << line << "\"";
}

} // namespace

const std::vector<device_write> &Sandbox::device_log()
{
	if (log_fd_ == -1)
		log_fd_ = ::open(DEVICE_LOG, O_RDONLY | O_CLOEXEC);
	// The record may not exist yet; the next call tries the open again.
	if (log_fd_ == -1)
		return log_;
	char buf[4096];
	// The descriptor stays open between calls and keeps its place, so each call reads only what
	// was added since the last.
	for (ssize_t n; (n = ::read(log_fd_, buf, sizeof buf)) > 0;)
		log_part_.append(buf, static_cast<std::size_t>(n));
	std::size_t begin = 0;
	for (std::size_t nl;
	     (nl = log_part_.find('\n', begin)) != std::string::npos;
	     begin = nl + 1) {
		// A view into log_part_, good only until the erase below.
		std::string_view line(log_part_.data() + begin, nl - begin);
		device_write w;
		if (parse_device_line(line, &w))
			log_.push_back(std::move(w));
		else
			fail_on(std::string(line));
	}
	// Drops the whole lines and keeps the rest: of "a\nb\nc" the "c" stays and is completed by a
	// later read. With no newline begin is 0 and nothing goes.
	log_part_.erase(0, begin);
	return log_;
}

std::vector<device_write>
Sandbox::wait_for_writes(std::size_t n, const std::vector<child *> &must_live,
                         steady_clock::duration timeout)
{
	// A timeout is recorded but does not stop the test, so the result can hold fewer than n
	// writes; check its size before indexing.
	EXPECT_TRUE(wait_for(
	    std::to_string(n) + " writes to the device",
	    [&] { return device_log().size() >= n; }, timeout, must_live));
	return device_log();
}

testing::AssertionResult
Sandbox::wait_blocked_reading(child &c, const std::string &path,
                              steady_clock::duration timeout)
{
	return wait_for(c.name() + " to wait in a read of " + path,
	                [&] { return blocked_reading(c.pid(), path); }, timeout,
	                {&c});
}

testing::AssertionResult
Sandbox::wait_blocked_opening(child &c, steady_clock::duration timeout)
{
	return wait_for(c.name() + " to wait in an open",
	                [&] { return blocked_opening(c.pid()); }, timeout, {&c});
}

testing::AssertionResult Sandbox::wait_exit(child &c,
                                            steady_clock::duration timeout)
{
	if (c.wait_exit(timeout))
		return testing::AssertionSuccess();
	// The message leaves out the child's output, which TearDown prints for a failed test. The time
	// is in seconds with a fraction, so 1500ms shows as 1.5 s.
	return testing::AssertionFailure()
	       << c.name() << " did not end within "
	       << std::chrono::duration<double>(timeout).count() << " s";
}

std::string Sandbox::transcript()
{
	std::string all;
	for (auto &c : children) {
		all += "--- " + c->name() + " stdout:\n" + c->out();
		all += "--- " + c->name() + " stderr:\n" + c->err();
	}
	// Read from the start through its own stream, which leaves device_log's place alone and also
	// shows a last line not yet whole.
	std::ifstream log(DEVICE_LOG);
	if (log) {
		std::stringstream text;
		text << log.rdbuf();
		all += "--- device log:\n" + text.str();
	}
	return all;
}

} // namespace e2e
