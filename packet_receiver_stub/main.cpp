// packet_receiver_stub: a FUSE stand-in for the packet receiver device that
// records every write it gets as one package.
#define FUSE_USE_VERSION 31

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "options.h"

namespace {

constexpr const char *HELP =
    "Mounts a write-only file at MOUNT_POINT (default /dev/packet_receiver,\n"
    "which must be a regular file) and records each write as one line.\n"
    "  --log FILE       append the record to FILE, not standard output\n"
    "  --fail-writes N  fail the first N writes with EIO\n"
    "  --max-write N    take at most N bytes of each write\n"
    "  --help           print this and exit\n";

struct stub_state {
	FILE *log;
	long fail_writes; // the next this many writes fail with EIO
	long max_write;   // accept at most this many bytes of a write; 0: all
	struct timespec started;
};

stub_state state;

void log_time()
{
	struct timeval now = {};
	gettimeofday(&now, nullptr);
	fprintf(state.log, "%lld.%06ld", static_cast<long long>(now.tv_sec),
	        static_cast<long>(now.tv_usec));
}

void log_bytes(const char *buf, size_t size)
{
	for (size_t i = 0; i < size; i++) {
		auto c = static_cast<unsigned char>(buf[i]);
		if (c == '\\')
			fputs("\\\\", state.log);
		else if (c >= 0x20 && c < 0x7f)
			fputc(c, state.log);
		else
			fprintf(state.log, "\\x%02X", c);
	}
}

void *stub_init(struct fuse_conn_info *, struct fuse_config *cfg)
{
	cfg->direct_io = 1;
	cfg->kernel_cache = 0;
	return nullptr;
}

int stub_getattr(const char *path, struct stat *st, struct fuse_file_info *)
{
	if (strcmp(path, "/") != 0)
		return -ENOENT;
	memset(st, 0, sizeof *st);
	st->st_mode = S_IFREG | 0222;
	st->st_nlink = 1;
	st->st_uid = getuid();
	st->st_gid = getgid();
	st->st_atim = st->st_mtim = st->st_ctim = state.started;
	return 0;
}

int stub_open(const char *path, struct fuse_file_info *fi)
{
	if (strcmp(path, "/") != 0)
		return -ENOENT;
	if ((fi->flags & O_ACCMODE) != O_WRONLY)
		return -EACCES;
	fi->direct_io = 1;
	fi->nonseekable = 1;
	return 0;
}

int stub_truncate(const char *, off_t, struct fuse_file_info *)
{
	return 0;
}

int stub_write(const char *, const char *buf, size_t size, off_t,
               struct fuse_file_info *)
{
	log_time();
	if (state.fail_writes > 0) {
		state.fail_writes--;
		fprintf(state.log, " EIO\n");
		fflush(state.log);
		return -EIO;
	}
	size_t accepted = size;
	if (state.max_write > 0 && accepted > static_cast<size_t>(state.max_write))
		accepted = static_cast<size_t>(state.max_write);
	if (accepted > INT_MAX)
		accepted = INT_MAX;
	fprintf(state.log, " %zu ", accepted);
	log_bytes(buf, accepted);
	fputc('\n', state.log);
	fflush(state.log);
	return static_cast<int>(accepted);
}

constexpr struct fuse_operations operations()
{
	struct fuse_operations ops = {};
	ops.init = stub_init;
	ops.getattr = stub_getattr;
	ops.open = stub_open;
	ops.truncate = stub_truncate;
	ops.write = stub_write;
	return ops;
}

// The calls the stand-in serves; libfuse answers every other with ENOSYS.
constexpr struct fuse_operations OPERATIONS = operations();

// Prints the usage and exits: to standard error with status 2 after a bad
// command line, to standard output with status 0 for --help.
[[noreturn]] void usage(int status)
{
	if (status == 0) {
		fputs(USAGE, stdout);
		fputs(HELP, stdout);
	} else {
		fputs(USAGE, stderr);
	}
	exit(status);
}

// Says why a mount at mount_point cannot work, before libfuse tries it.
bool can_mount(const char *mount_point)
{
	struct stat st = {};
	if (stat(mount_point, &st) == -1) {
		fprintf(stderr, "packet_receiver_stub: mount point %s: %s\n",
		        mount_point, strerror(errno));
		return false;
	}
	if (!S_ISREG(st.st_mode)) {
		fprintf(stderr,
		        "packet_receiver_stub: mount point %s is not a regular file\n",
		        mount_point);
		return false;
	}
	int fd = open("/dev/fuse", O_RDWR);
	if (fd == -1) {
		fprintf(stderr, "packet_receiver_stub: /dev/fuse: %s\n",
		        strerror(errno));
		return false;
	}
	close(fd);
	if (geteuid() != 0 && access("/usr/bin/fusermount3", X_OK) == -1) {
		fputs("packet_receiver_stub: mounting needs root or fusermount3\n",
		      stderr);
		return false;
	}
	return true;
}

// "packet_receiver_stub: what: system error" for the current errno.
void report(const char *what)
{
	fprintf(stderr, "packet_receiver_stub: %s: %s\n", what, strerror(errno));
}

// Blocks SIGINT, SIGTERM and SIGHUP and returns a descriptor that becomes
// readable once one of them is pending, or -1.  Blocked from the first line
// of main on, a stop is never lost: before the mount, or between a look at
// the descriptor and the wait, it stays pending until it is seen.
int take_stop_signals()
{
	sigset_t stops;
	sigemptyset(&stops);
	sigaddset(&stops, SIGINT);
	sigaddset(&stops, SIGTERM);
	sigaddset(&stops, SIGHUP);
	if (sigprocmask(SIG_BLOCK, &stops, nullptr) == -1)
		return -1;
	return signalfd(-1, &stops, SFD_CLOEXEC);
}

bool stop_pending(int signal_fd)
{
	struct pollfd pending = {signal_fd, POLLIN, 0};
	return poll(&pending, 1, 0) == 1;
}

// Serves requests, one at a time in arrival order, until a stop signal is
// pending or the file is unmounted from outside.  fuse_loop would look for
// the end and then block in a read of the device, where a signal that lands
// in between goes unseen until a request comes; here the one wait is a poll
// on both the device and the signals, so a stop ends it whenever it comes.
// Returns 0, or 1 when serving fails.
int serve_until_stopped(struct fuse_session *session, int signal_fd)
{
	int fuse_fd = fuse_session_fd(session);
	// A request can be withdrawn between the poll and the read (its caller
	// killed); non-blocking, the read then fails with EAGAIN instead of
	// waiting where no stop is seen.
	int flags = fcntl(fuse_fd, F_GETFL);
	if (flags == -1 || fcntl(fuse_fd, F_SETFL, flags | O_NONBLOCK) == -1) {
		report("fcntl /dev/fuse");
		return 1;
	}
	struct fuse_buf buf = {};
	int status = 0;
	while (!fuse_session_exited(session)) {
		struct pollfd ready[2] = {{signal_fd, POLLIN, 0}, {fuse_fd, POLLIN, 0}};
		if (poll(ready, 2, -1) == -1) {
			if (errno == EINTR)
				continue;
			report("poll");
			status = 1;
			break;
		}
		if (ready[0].revents != 0)
			break;
		if (ready[1].revents == 0)
			continue;
		// 0 once the file was unmounted from outside (the session then has
		// ended); libfuse has reported any other failure.
		int received = fuse_session_receive_buf(session, &buf);
		if (received == -EINTR || received == -EAGAIN)
			continue;
		if (received < 0)
			status = 1;
		if (received <= 0)
			break;
		fuse_session_process_buf(session, &buf);
	}
	free(buf.mem);
	return status;
}

// Mounts the file and serves it in the foreground until SIGINT, SIGTERM or
// SIGHUP, then unmounts.  A stop that came before the mount ends it without
// mounting.
int serve(const char *mount_point, int signal_fd)
{
	char arg0[] = "packet_receiver_stub";
	char *fuse_argv[] = {arg0, nullptr};
	struct fuse_args args = FUSE_ARGS_INIT(1, fuse_argv);
	struct fuse *fuse =
	    fuse_new(&args, &OPERATIONS, sizeof OPERATIONS, nullptr);
	fuse_opt_free_args(&args);
	if (fuse == nullptr) {
		fputs("packet_receiver_stub: cannot set up FUSE\n", stderr);
		return 1;
	}
	if (stop_pending(signal_fd)) {
		fuse_destroy(fuse);
		return 0;
	}
	if (fuse_mount(fuse, mount_point) != 0) {
		fprintf(stderr, "packet_receiver_stub: cannot mount at %s\n",
		        mount_point);
		fuse_destroy(fuse);
		return 1;
	}
	fprintf(stderr, "packet_receiver_stub: serving %s\n", mount_point);
	int status = serve_until_stopped(fuse_get_session(fuse), signal_fd);
	fuse_unmount(fuse);
	fuse_destroy(fuse);
	return status;
}

} // namespace

int main(int argc, char *argv[])
{
	int signal_fd = take_stop_signals();
	if (signal_fd == -1) {
		report("cannot take the stop signals");
		return 1;
	}
	// Ignored, as libfuse's signal handlers, no longer set, ignored it: a
	// log on a pipe whose reader has gone must not end the stand-in with
	// the file still mounted.
	signal(SIGPIPE, SIG_IGN);

	stub_options options;
	switch (parse_options(argc, argv, &options)) {
	case parse_result::run:
		break;
	case parse_result::help:
		usage(0);
	case parse_result::bad_usage:
		usage(2);
	}
	state.fail_writes = options.fail_writes;
	state.max_write = options.max_write;

	state.log = stdout;
	if (options.log_path != nullptr) {
		state.log = fopen(options.log_path, "a");
		if (state.log == nullptr) {
			fprintf(stderr, "packet_receiver_stub: log %s: %s\n",
			        options.log_path, strerror(errno));
			return 1;
		}
	}
	clock_gettime(CLOCK_REALTIME, &state.started);

	if (!can_mount(options.mount_point))
		return 1;
	return serve(options.mount_point, signal_fd);
}
