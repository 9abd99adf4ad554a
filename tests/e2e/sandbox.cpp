// End-to-end harness: namespaces, children, FIFO ends and the device record.
#include "sandbox.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace e2e {

namespace {

std::string errno_text(const std::string &what)
{
	return what + ": " + strerror(errno);
}

bool write_text(const char *path, const std::string &text)
{
	int fd = ::open(path, O_WRONLY);
	if (fd == -1)
		return false;
	bool ok = ::write(fd, text.data(), text.size()) ==
	          static_cast<ssize_t>(text.size());
	::close(fd);
	return ok;
}

// As the process started: a later test in the same process finds itself
// root inside the user namespace an earlier one entered.
const bool real_root = geteuid() == 0;

std::string enter_namespaces()
{
	if (geteuid() == 0) {
		if (unshare(CLONE_NEWNS) == -1)
			return errno_text("unshare(CLONE_NEWNS)");
		return "";
	}
	uid_t uid = geteuid();
	gid_t gid = getegid();
	if (unshare(CLONE_NEWUSER | CLONE_NEWNS) == -1)
		return errno_text("not root, and unshare(CLONE_NEWUSER|CLONE_NEWNS)");
	if (!write_text("/proc/self/setgroups", "deny") ||
	    !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
	    !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
		return errno_text("writing the user namespace's id maps");
	return "";
}

bool bind_node(const std::string &dir, const char *name)
{
	std::string host = std::string("/dev/") + name;
	struct stat st = {};
	if (lstat(host.c_str(), &st) == -1)
		return false;
	std::string target = dir + "/" + name;
	if (S_ISDIR(st.st_mode)) {
		if (mkdir(target.c_str(), 0755) == -1)
			return false;
		return mount(host.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC,
		             nullptr) == 0;
	}
	int fd = ::open(target.c_str(), O_CREAT | O_WRONLY, 0644);
	if (fd == -1)
		return false;
	::close(fd);
	return mount(host.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

} // namespace

std::string enter_sandbox()
{
	std::string why = enter_namespaces();
	if (!why.empty())
		return why;
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
		return errno_text("making / private");
	if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == -1)
		return errno_text("mounting tmpfs on /tmp");

	const std::string dev = "/tmp/.dev";
	if (mkdir(dev.c_str(), 0755) == -1 ||
	    mount("tmpfs", dev.c_str(), "tmpfs", 0, "mode=0755") == -1)
		return errno_text("mounting tmpfs for /dev");
	for (const char *name : {"null", "zero", "full", "random", "urandom"})
		if (!bind_node(dev, name))
			return errno_text(std::string("binding /dev/") + name);
	// The stand-in needs /dev/fuse; where the host lacks it, it says so.
	bind_node(dev, "fuse");
	// A terminal instance of the sandbox's own for the children's output.
	if (mkdir((dev + "/pts").c_str(), 0755) == -1 ||
	    mount("devpts", (dev + "/pts").c_str(), "devpts", 0,
	          "newinstance,ptmxmode=0666,mode=0620") == -1 ||
	    symlink("pts/ptmx", (dev + "/ptmx").c_str()) == -1)
		return errno_text("mounting devpts");
	for (int fd = 0; fd < 3; fd++) {
		static const char *const names[] = {"stdin", "stdout", "stderr"};
		std::string target = "/proc/self/fd/" + std::to_string(fd);
		if (symlink(target.c_str(), (dev + "/" + names[fd]).c_str()) == -1)
			return errno_text("linking /dev/std*");
	}
	if (symlink("/proc/self/fd", (dev + "/fd").c_str()) == -1)
		return errno_text("linking /dev/fd");
	int fd = ::open((dev + "/packet_receiver").c_str(), O_CREAT | O_WRONLY,
	                0666);
	if (fd == -1)
		return errno_text("creating the device's mount point");
	::close(fd);
	if (mount(dev.c_str(), "/dev", nullptr, MS_MOVE, nullptr) == -1)
		return errno_text("moving the new /dev into place");
	rmdir(dev.c_str());
	umask(022);
	return "";
}

bool can_switch_users()
{
	return real_root;
}

std::string fuse_problem()
{
	int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
	if (fd == -1)
		return errno_text("/dev/fuse");
	::close(fd);
	return "";
}

void set_cpu_freq(const std::string &text, mode_t mode)
{
	struct stat st = {};
	std::string dir = std::string(CPU_DIR) + "/cpufreq";
	if (stat(dir.c_str(), &st) == -1) {
		ASSERT_EQ(mount("tmpfs", CPU_DIR, "tmpfs", 0, "mode=0755"), 0)
		    << errno_text(std::string("mounting tmpfs on ") + CPU_DIR);
		ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << errno_text(dir);
	}
	// Replaced whole, so a reader sees the old text or the new one.
	std::string next = dir + "/.next";
	write_file(next, text, mode);
	ASSERT_EQ(chmod(next.c_str(), mode), 0) << errno_text(next);
	ASSERT_EQ(rename(next.c_str(), FREQ_FILE), 0) << errno_text(FREQ_FILE);
}

void remove_cpu_freq()
{
	unlink(FREQ_FILE);
}

std::string binary(const char *name)
{
	const char *dir = getenv("TELEMETRY_BIN_DIR");
	return std::string(dir != nullptr ? dir : BIN_DIR) + "/" + name;
}

void write_file(const std::string &path, const std::string &bytes, mode_t mode)
{
	int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, mode);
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
	for (std::size_t at = text.find(part); at != std::string::npos;
	     at = text.find(part, at + part.size()))
		n++;
	return n;
}

// ---- child ----

child::child(std::string name, const std::vector<std::string> &argv,
             const spawn_options &options)
    : name_(std::move(name))
{
	struct termios raw = {};
	cfmakeraw(&raw);
	int slave = -1;
	int err_pipe[2] = {-1, -1};
	if (openpty(&out_fd_, &slave, nullptr, &raw, nullptr) == -1) {
		ADD_FAILURE() << errno_text("openpty for " + name_);
		return;
	}
	if (pipe2(err_pipe, O_CLOEXEC) == -1) {
		ADD_FAILURE() << errno_text("pipe for " + name_);
		return;
	}
	std::vector<char *> args;
	args.reserve(argv.size() + 1);
	for (const std::string &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);

	pid_ = fork();
	if (pid_ == 0) {
		int null_fd = ::open("/dev/null", O_RDONLY);
		dup2(null_fd, 0);
		dup2(slave, 1);
		dup2(err_pipe[1], 2);
		closefrom(3);
		signal(SIGPIPE, options.ignore_sigpipe ? SIG_IGN : SIG_DFL);
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		if (options.uid != static_cast<uid_t>(-1)) {
			if (setgroups(0, nullptr) == -1 || setgid(options.uid) == -1 ||
			    setuid(options.uid) == -1) {
				perror("harness: dropping to the test user");
				_exit(126);
			}
		}
		// Nothing outlives a test process that was killed.
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		execv(args[0], args.data());
		perror(("harness: exec " + argv[0]).c_str());
		_exit(127);
	}
	::close(slave);
	::close(err_pipe[1]);
	err_fd_ = err_pipe[0];
	if (pid_ == -1)
		ADD_FAILURE() << errno_text("fork for " + name_);
	fcntl(out_fd_, F_SETFL, O_NONBLOCK);
	fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

child::~child()
{
	stop(SIGKILL, 1s);
	if (out_fd_ >= 0)
		::close(out_fd_);
	if (err_fd_ >= 0)
		::close(err_fd_);
}

void child::drain(int &fd, std::string &into)
{
	char buf[4096];
	while (fd >= 0) {
		ssize_t n = ::read(fd, buf, sizeof buf);
		if (n > 0) {
			into.append(buf, static_cast<std::size_t>(n));
			continue;
		}
		if (n == -1 && (errno == EAGAIN || errno == EINTR))
			return;
		// End of file, or EIO once the terminal's last writer is gone.
		::close(fd);
		fd = -1;
	}
}

void child::pump()
{
	drain(out_fd_, out_);
	drain(err_fd_, err_);
}

bool child::running()
{
	if (reaped_ || pid_ <= 0)
		return false;
	if (waitpid(pid_, &status_, WNOHANG) == pid_) {
		reaped_ = true;
		pump();
		return false;
	}
	return true;
}

bool child::wait_exit(clock::duration timeout)
{
	auto deadline = clock::now() + timeout;
	while (running()) {
		if (clock::now() >= deadline)
			return false;
		pump();
		std::this_thread::sleep_for(5ms);
	}
	// The terminal may still hold the last lines.
	auto linger = clock::now() + 200ms;
	while (out_fd_ >= 0 && clock::now() < linger) {
		pump();
		std::this_thread::sleep_for(5ms);
	}
	pump();
	return true;
}

void child::stop(int sig, clock::duration grace)
{
	if (!running())
		return;
	kill(pid_, sig);
	if (!wait_exit(grace)) {
		kill(pid_, SIGKILL);
		wait_exit(5s);
	}
}

// ---- device record ----

std::vector<device_write> read_device_log()
{
	std::vector<device_write> writes;
	std::ifstream log(DEVICE_LOG);
	std::string line;
	while (std::getline(log, line)) {
		device_write w = {};
		std::istringstream fields(line);
		std::string count;
		fields >> w.time >> count;
		if (count == "EIO") {
			w.failed = true;
		} else {
			w.count = std::stoul(count);
			std::size_t text_at = line.find(' ', line.find(' ') + 1);
			w.text = text_at == std::string::npos ? "" : line.substr(text_at + 1);
		}
		writes.push_back(w);
	}
	return writes;
}

// ---- fixture ----

void Sandbox::SetUp()
{
	std::string why = enter_sandbox();
	if (!why.empty())
		SKIP_OR_FAIL_UNDER_CI("cannot make the test's sandbox: " + why);
}

void DeviceSandbox::SetUp()
{
	Sandbox::SetUp();
	if (IsSkipped() || HasFatalFailure())
		return;
	std::string why = fuse_problem();
	if (!why.empty())
		SKIP_OR_FAIL_UNDER_CI("cannot use FUSE for the device stand-in: " + why);
}

void Sandbox::TearDown()
{
	// Programs first, then the stand-in, which unmounts on SIGTERM.
	for (auto &c : children)
		if (c.get() != device)
			c->stop();
	if (device != nullptr) {
		device->stop();
		umount2(DEVICE, MNT_DETACH);
	}
	if (HasFailure())
		std::fprintf(stderr, "%s", transcript().c_str());
	children.clear();
}

child &Sandbox::start(const std::string &name,
                      const std::vector<std::string> &argv,
                      const spawn_options &options)
{
	children.push_back(std::make_unique<child>(name, argv, options));
	return *children.back();
}

namespace {

bool device_mounted()
{
	std::ifstream mounts("/proc/self/mountinfo");
	std::string line;
	while (std::getline(mounts, line))
		if (contains(line, std::string(" ") + DEVICE + " ") &&
		    contains(line, " - fuse"))
			return true;
	return false;
}

} // namespace

child &Sandbox::start_device(const std::vector<std::string> &extra)
{
	std::vector<std::string> argv = {binary("packet_receiver_stub"), "--log",
	                                 DEVICE_LOG};
	argv.insert(argv.end(), extra.begin(), extra.end());
	argv.emplace_back(DEVICE);
	device = &start("packet_receiver_stub", argv);
	EXPECT_TRUE(wait_for("the device stand-in to mount", device_mounted, 10s,
	                     {device}));
	return *device;
}

testing::AssertionResult Sandbox::wait_for(const std::string &what,
                                           const std::function<bool()> &done,
                                           clock::duration timeout,
                                           const std::vector<child *> &must_live)
{
	auto deadline = clock::now() + timeout;
	for (;;) {
		for (auto &c : children)
			c->pump();
		if (done())
			return testing::AssertionSuccess();
		for (child *c : must_live)
			if (!c->running()) {
				if (done())
					return testing::AssertionSuccess();
				return testing::AssertionFailure()
				       << c->name() << " ended (status " << c->status()
				       << ") while waiting for " << what;
			}
		if (clock::now() >= deadline)
			return testing::AssertionFailure() << "timed out waiting for "
			                                   << what;
		std::this_thread::sleep_for(10ms);
	}
}

std::vector<device_write> Sandbox::wait_for_writes(std::size_t n,
                                                   const std::vector<child *> &must_live,
                                                   clock::duration timeout)
{
	std::vector<device_write> writes;
	EXPECT_TRUE(wait_for(
	    std::to_string(n) + " writes to the device",
	    [&] {
		    writes = read_device_log();
		    return writes.size() >= n;
	    },
	    timeout, must_live));
	return writes;
}

testing::AssertionResult Sandbox::wait_exit(child &c, clock::duration timeout)
{
	if (c.wait_exit(timeout))
		return testing::AssertionSuccess();
	return testing::AssertionFailure() << c.name() << " did not end within "
	                                   << std::chrono::duration<double>(timeout).count()
	                                   << " s";
}

std::string Sandbox::transcript()
{
	std::string all;
	for (auto &c : children) {
		all += "--- " + c->name() + " stdout:\n" + c->out();
		all += "--- " + c->name() + " stderr:\n" + c->err();
	}
	std::ifstream log(DEVICE_LOG);
	if (log) {
		std::stringstream text;
		text << log.rdbuf();
		all += "--- device log:\n" + text.str();
	}
	return all;
}

// ---- FIFO ends ----

fifo_writer::~fifo_writer()
{
	close();
}

testing::AssertionResult fifo_writer::open(const std::string &path,
                                           child &reader,
                                           clock::duration timeout)
{
	close();
	auto deadline = clock::now() + timeout;
	for (;;) {
		fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
		if (fd_ >= 0) {
			fcntl(fd_, F_SETFL, 0);
			return testing::AssertionSuccess();
		}
		if (errno != ENXIO && errno != ENOENT)
			return testing::AssertionFailure() << errno_text("open " + path);
		if (!reader.running())
			return testing::AssertionFailure()
			       << reader.name() << " ended before it opened " << path;
		if (clock::now() >= deadline)
			return testing::AssertionFailure()
			       << "no reader opened " << path << " in time";
		reader.pump();
		std::this_thread::sleep_for(5ms);
	}
}

testing::AssertionResult fifo_writer::put(const std::string &bytes)
{
	if (::write(fd_, bytes.data(), bytes.size()) !=
	    static_cast<ssize_t>(bytes.size()))
		return testing::AssertionFailure() << errno_text("write to FIFO");
	return testing::AssertionSuccess();
}

void fifo_writer::close()
{
	if (fd_ >= 0)
		::close(fd_);
	fd_ = -1;
}

fifo_reader::~fifo_reader()
{
	close();
}

testing::AssertionResult fifo_reader::open(const std::string &path,
                                           clock::duration timeout)
{
	close();
	auto deadline = clock::now() + timeout;
	for (;;) {
		fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		if (fd_ >= 0)
			return testing::AssertionSuccess();
		if (errno != ENOENT)
			return testing::AssertionFailure() << errno_text("open " + path);
		if (clock::now() >= deadline)
			return testing::AssertionFailure() << path << " did not appear";
		std::this_thread::sleep_for(5ms);
	}
}

std::string fifo_reader::read_some(clock::duration timeout)
{
	std::string got;
	auto deadline = clock::now() + timeout;
	while (got.empty() && clock::now() < deadline) {
		struct pollfd p = {fd_, POLLIN, 0};
		poll(&p, 1, 10);
		char buf[4096];
		ssize_t n = ::read(fd_, buf, sizeof buf);
		if (n > 0)
			got.append(buf, static_cast<std::size_t>(n));
		else
			std::this_thread::sleep_for(5ms);  // no data, or no writer now
	}
	return got;
}

std::string fifo_reader::read_bytes(std::size_t want, clock::duration timeout)
{
	std::string got;
	auto deadline = clock::now() + timeout;
	while (got.size() < want && clock::now() < deadline)
		got += read_some(deadline - clock::now());
	return got;
}

void fifo_reader::close()
{
	if (fd_ >= 0)
		::close(fd_);
	fd_ = -1;
}

} // namespace e2e
