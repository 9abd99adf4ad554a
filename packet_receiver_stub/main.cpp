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
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

const char *const DEFAULT_MOUNT_POINT = "/dev/packet_receiver";

struct stub_state {
	FILE *log;
	long fail_writes;  // the next this many writes fail with EIO
	long max_write;    // accept at most this many bytes of a write; 0: all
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

void usage()
{
	fputs("usage: packet_receiver_stub [--log FILE] [--fail-writes N] "
	      "[--max-write N] [MOUNT_POINT]\n",
	      stderr);
}

bool parse_count(const char *text, long min, long *out)
{
	char *end = nullptr;
	errno = 0;
	long n = strtol(text, &end, 10);
	if (errno != 0 || end == text || *end != '\0' || n < min)
		return false;
	*out = n;
	return true;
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

// Mounts the file and serves it in the foreground, single-threaded so that
// packages are recorded in arrival order, until SIGINT, SIGTERM or SIGHUP;
// then unmounts.
int serve(const char *mount_point, const struct fuse_operations *ops)
{
	char arg0[] = "packet_receiver_stub";
	char *fuse_argv[] = {arg0, nullptr};
	struct fuse_args args = FUSE_ARGS_INIT(1, fuse_argv);
	struct fuse *fuse = fuse_new(&args, ops, sizeof *ops, nullptr);
	fuse_opt_free_args(&args);
	if (fuse == nullptr) {
		fputs("packet_receiver_stub: cannot set up FUSE\n", stderr);
		return 1;
	}
	if (fuse_mount(fuse, mount_point) != 0) {
		fprintf(stderr, "packet_receiver_stub: cannot mount at %s\n",
		        mount_point);
		fuse_destroy(fuse);
		return 1;
	}
	struct fuse_session *session = fuse_get_session(fuse);
	int status = 0;
	if (fuse_set_signal_handlers(session) != 0) {
		fputs("packet_receiver_stub: cannot set signal handlers\n", stderr);
		status = 1;
	} else {
		fprintf(stderr, "packet_receiver_stub: serving %s\n", mount_point);
		if (fuse_loop(fuse) < 0)
			status = 1;
		fuse_remove_signal_handlers(session);
	}
	fuse_unmount(fuse);
	fuse_destroy(fuse);
	return status;
}

} // namespace

int main(int argc, char *argv[])
{
	const char *log_path = nullptr;
	const char *mount_point = DEFAULT_MOUNT_POINT;
	int i = 1;
	for (; i < argc; i++) {
		const char *arg = argv[i];
		bool has_value = i + 1 < argc;
		if (strcmp(arg, "--log") == 0 && has_value) {
			log_path = argv[++i];
		} else if (strcmp(arg, "--fail-writes") == 0 && has_value) {
			if (!parse_count(argv[++i], 0, &state.fail_writes)) {
				usage();
				return 2;
			}
		} else if (strcmp(arg, "--max-write") == 0 && has_value) {
			if (!parse_count(argv[++i], 1, &state.max_write)) {
				usage();
				return 2;
			}
		} else if (arg[0] == '-' || i != argc - 1) {
			usage();
			return 2;
		} else {
			mount_point = arg;
		}
	}

	state.log = stdout;
	if (log_path != nullptr) {
		state.log = fopen(log_path, "a");
		if (state.log == nullptr) {
			fprintf(stderr, "packet_receiver_stub: log %s: %s\n", log_path,
			        strerror(errno));
			return 1;
		}
	}
	clock_gettime(CLOCK_REALTIME, &state.started);

	if (!can_mount(mount_point))
		return 1;

	struct fuse_operations ops = {};
	ops.init = stub_init;
	ops.getattr = stub_getattr;
	ops.open = stub_open;
	ops.truncate = stub_truncate;
	ops.write = stub_write;
	return serve(mount_point, &ops);
}
