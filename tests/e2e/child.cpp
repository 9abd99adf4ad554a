// Children of a test: started on a terminal and a pipe, read without
// blocking, stopped with a grace period.
#include "child.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sandbox_mounts.h"

namespace e2e {

namespace {

// The process groups of the children still running, for the stop signals'
// handler: a child's own children (a program traced by strace, say) have no
// parent-death signal of their own, so an interrupted test kills their
// groups before it ends.  A slot holds 0 when free.
std::array<std::atomic<pid_t>, 256> live_groups;

void kill_live_groups(int sig)
{
	for (std::atomic<pid_t> &group : live_groups) {
		const pid_t pid = group.load();
		if (pid > 0)
			kill(-pid, SIGKILL);
	}
	// Ends the test process by the signal, as it would have without this.
	signal(sig, SIG_DFL);
	raise(sig);
}

void take_stop_signals()
{
	static std::once_flag once;
	std::call_once(once, [] {
		struct sigaction action = {};
		action.sa_handler = kill_live_groups;
		sigemptyset(&action.sa_mask);
		// A signal the test process was started to ignore stays ignored.
		for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
			struct sigaction was = {};
			if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_DFL)
				sigaction(sig, &action, nullptr);
		}
	});
}

void add_live_group(pid_t pid)
{
	for (std::atomic<pid_t> &group : live_groups) {
		pid_t free = 0;
		if (group.compare_exchange_strong(free, pid))
			return;
	}
}

void remove_live_group(pid_t pid)
{
	for (std::atomic<pid_t> &group : live_groups) {
		pid_t mine = pid;
		if (group.compare_exchange_strong(mine, 0))
			return;
	}
}

// Descriptor 3 of a child until its exec closes it: the parent waits for
// that.
constexpr int EXEC_NOTICE_FD = 3;

[[noreturn]] void exec_child(char *const args[], int out_fd, int err_fd,
                             int exec_notice_fd, const spawn_options &options)
{
	// The test process's handler is not the child's.
	for (int sig : {SIGINT, SIGTERM, SIGHUP})
		signal(sig, SIG_DFL);
	int null_fd = ::open("/dev/null", O_RDONLY);
	dup2(null_fd, 0);
	dup2(out_fd, 1);
	dup2(err_fd, 2);
	dup2(exec_notice_fd, EXEC_NOTICE_FD);
	fcntl(EXEC_NOTICE_FD, F_SETFD, FD_CLOEXEC);
	closefrom(EXEC_NOTICE_FD + 1);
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
	// A group of its own, so that what it starts (a traced program under
	// strace, say) is stopped with it.
	setpgid(0, 0);
	execvp(args[0], args);
	fprintf(stderr, "harness: exec %s: %s\n", args[0], strerror(errno));
	_exit(127);
}

} // namespace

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
	int exec_notice[2] = {-1, -1};
	if (pipe2(err_pipe, O_CLOEXEC) == -1 ||
	    pipe2(exec_notice, O_CLOEXEC) == -1) {
		ADD_FAILURE() << errno_text("pipe for " + name_);
		::close(slave);
		return;
	}
	take_stop_signals();
	std::vector<char *> args;
	args.reserve(argv.size() + 1);
	for (const std::string &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);

	pid_ = fork();
	if (pid_ == 0)
		exec_child(args.data(), slave, err_pipe[1], exec_notice[1], options);
	if (pid_ > 0) {
		setpgid(pid_, pid_);
		add_live_group(pid_);
	}
	::close(slave);
	::close(err_pipe[1]);
	::close(exec_notice[1]);
	// Until its exec the child has the test process's signal handlers; a
	// test that looks at its dispositions, or signals it, finds its own
	// program's once this returns.
	char byte = 0;
	while (pid_ > 0 && ::read(exec_notice[0], &byte, 1) == -1 &&
	       errno == EINTR) {
	}
	::close(exec_notice[0]);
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
		// Whatever the child left running in its group ends with it.
		kill(-pid_, SIGKILL);
		remove_live_group(pid_);
		pump();
		return false;
	}
	return true;
}

bool child::wait_exit(steady_clock::duration timeout)
{
	auto deadline = steady_clock::now() + timeout;
	while (running()) {
		if (steady_clock::now() >= deadline)
			return false;
		pump();
		std::this_thread::sleep_for(5ms);
	}
	// The terminal may still hold the last lines.
	auto linger = steady_clock::now() + 200ms;
	while (out_fd_ >= 0 && steady_clock::now() < linger) {
		pump();
		std::this_thread::sleep_for(5ms);
	}
	pump();
	return true;
}

void child::stop(int sig, steady_clock::duration grace)
{
	if (!running())
		return;
	kill(-pid_, sig);
	if (!wait_exit(grace)) {
		kill(-pid_, SIGKILL);
		wait_exit(5s);
	}
}

bool exited_with(const child &c, int code)
{
	return c.ended() && WIFEXITED(c.status()) &&
	       WEXITSTATUS(c.status()) == code;
}

bool killed_by(const child &c, int sig)
{
	return c.ended() && WIFSIGNALED(c.status()) && WTERMSIG(c.status()) == sig;
}

} // namespace e2e
