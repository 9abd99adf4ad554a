/* The faults that scripts/bench links into builds of package_sender, one a
 * build and its source untouched, to check that the gate fails each.  Each
 * is compiled with one -DFAULT_... and linked as it is (STARTUP, SLEEP) or
 * with the linker's --wrap of one call that package_sender makes: nanosleep
 * (CALLS, INSTRUCTIONS, PAUSE, PAUSE250: they run in each cycle's pause,
 * which begins with one nanosleep),
 * clock_gettime (THRESHOLD, LINES), write (POLL, LEAK) or stat and fstat
 * (QUADRATIC). */
/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
#define _GNU_SOURCE
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#if defined FAULT_STARTUP

/* 2000 system calls more before main. */
__attribute__((constructor)) static void slow_start(void)
{
	for (int i = 0; i < 2000; i++)
		getppid();
}

#elif defined FAULT_SLEEP

/* One second of sleep before main: one call more, and a start a second
 * later. */
__attribute__((constructor)) static void late_start(void)
{
	const struct timespec second = {1, 0};
	nanosleep(&second, NULL);
}

#elif defined FAULT_THRESHOLD || defined FAULT_LINES

/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
int __real_clock_gettime(clockid_t clock, struct timespec *t);
/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
int __wrap_clock_gettime(clockid_t clock, struct timespec *t);

/* A monotonic clock that runs 1000 times as fast as the real one: a
 * 200 ms threshold on it is the threshold of a collector that takes its
 * 200000 µs for ns, so that a cycle counts as held up after 0.2 ms (a
 * build for THRESHOLD); and a minute of summaries on it is 60 ms, so that
 * every report is written at once, every cycle, for every source whose
 * value a full package leaves out (for LINES: the cost of a line a source
 * and cycle). */
/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
int __wrap_clock_gettime(clockid_t clock, struct timespec *t)
{
	static long long origin = -1;
	const int status = __real_clock_gettime(clock, t);
	if (status != 0 || clock != CLOCK_MONOTONIC)
		return status;
	const long long ns = (long long)t->tv_sec * 1000000000 + t->tv_nsec;
	if (origin < 0)
		origin = ns;
	const long long fast = origin + (ns - origin) * 1000;
	t->tv_sec = (time_t)(fast / 1000000000);
	t->tv_nsec = (long)(fast % 1000000000);
	return status;
}

#elif defined FAULT_POLL || defined FAULT_LEAK

/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
ssize_t __real_write(int fd, const void *buf, size_t n);
/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
ssize_t __wrap_write(int fd, const void *buf, size_t n);

#if defined FAULT_POLL

enum { MAX_SOURCES = 4096 };
static struct pollfd polls[MAX_SOURCES];
static int nsources;

/* glibc hands a program's constructors its arguments. */
__attribute__((constructor)) static void count_sources(int argc,
    char *argv[])
{
	(void)argv;
	nsources = argc > 1 ? argc - 1 : 0;
	if (nsources > MAX_SOURCES)
		nsources = MAX_SOURCES;
}

/* Before each package, above 8 sources, one poll over the sources'
 * descriptors (the first after the standard ones, opened in order), as a
 * collector would make that looks for newer values whether or not the
 * cycle was held up. */
/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
ssize_t __wrap_write(int fd, const void *buf, size_t n)
{
	if (fd > STDERR_FILENO && nsources > 8) {
		for (int k = 0; k < nsources; k++)
			polls[k] = (struct pollfd){.fd = 3 + k, .events = POLLIN};
		poll(polls, (nfds_t)nsources, 0);
	}
	return __real_write(fd, buf, n);
}

#else

/* Every package written kept in a history that is never freed. */
struct kept {
	struct kept *older;
	size_t len;
	char bytes[];
};
static struct kept *history;

/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
ssize_t __wrap_write(int fd, const void *buf, size_t n)
{
	struct kept *k = fd > STDERR_FILENO ? malloc(sizeof *k + n) : NULL;
	if (k != NULL) {
		k->older = history;
		k->len = n;
		memcpy(k->bytes, buf, n);
		history = k;
	}
	return __real_write(fd, buf, n);
}

#endif

#elif defined FAULT_QUADRATIC

/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
int __real_stat(const char *path, struct stat *st);
/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
int __wrap_stat(const char *path, struct stat *st);
/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
int __real_fstat(int fd, struct stat *st);
/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
int __wrap_fstat(int fd, struct stat *st);

enum { MAX_FILES = 4096 };
static struct {
	dev_t dev;
	ino_t ino;
} files[MAX_FILES];
static int nfiles;
static volatile int same;

/* The same-file check as a scan over every file looked at before, whether
 * by its path or by its descriptor: the start-up's work grows with the
 * square of the sources. */
static int scan(int status, const struct stat *st)
{
	if (status != 0)
		return status;
	for (int i = 0; i < nfiles; i++)
		if (files[i].dev == st->st_dev && files[i].ino == st->st_ino)
			same = same + 1;
	if (nfiles < MAX_FILES) {
		files[nfiles].dev = st->st_dev;
		files[nfiles].ino = st->st_ino;
		nfiles++;
	}
	return status;
}

/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
int __wrap_stat(const char *path, struct stat *st)
{
	return scan(__real_stat(path, st), st);
}

/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
int __wrap_fstat(int fd, struct stat *st)
{
	return scan(__real_fstat(fd, st), st);
}

#else

/* The names that the linker's --wrap gives the call and the wrapped one. */
/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
int __real_nanosleep(const struct timespec *pause, struct timespec *rest);
/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
int __wrap_nanosleep(const struct timespec *pause, struct timespec *rest);

/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
int __wrap_nanosleep(const struct timespec *pause, struct timespec *rest)
{
#if defined FAULT_CALLS
	/* One system call more a cycle. */
	getppid();
#elif defined FAULT_INSTRUCTIONS
	/* About 800 instructions more a cycle. */
	for (volatile int i = 0; i < 130; i++) {
	}
#elif defined FAULT_PAUSE
	/* Twice the pause: a first one by another call, which the tick does
	 * not cut short. */
	while (clock_nanosleep(CLOCK_MONOTONIC, 0, pause, NULL) != 0) {
	}
#elif defined FAULT_PAUSE250
	/* A pause of 250 ms. */
	const struct timespec more = {0, 50000000};
	while (clock_nanosleep(CLOCK_MONOTONIC, 0, &more, NULL) != 0) {
	}
#else
#error "one FAULT_... of those listed atop the file"
#endif
	return __real_nanosleep(pause, rest);
}

#endif
