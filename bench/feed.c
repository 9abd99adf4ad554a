/* Feeds a collector's FIFOs for scripts/bench: "step" writes one message
 * into every FIFO each 200 ms, "flood" keeps every FIFO full. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const char message[] = "2.400"; /* with its zero byte */
enum { MESSAGE = sizeof message, CHUNK = 4096, PERIOD_NS = 200000000 };

static void fail(const char *context)
{
	perror(context);
	exit(1);
}

_Noreturn static void step(const int *fds, int n)
{
	struct timespec next;
	clock_gettime(CLOCK_MONOTONIC, &next);
	for (;;) {
		for (int k = 0; k < n; k++) {
			if (write(fds[k], message, MESSAGE) >= 0)
				continue;
			if (errno == EPIPE)
				exit(0);
			fail("write");
		}
		next.tv_nsec += PERIOD_NS;
		if (next.tv_nsec >= 1000000000) {
			next.tv_sec++;
			next.tv_nsec -= 1000000000;
		}
		clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
	}
}

/* Writes whole pages of an endless run of messages as soon as a FIFO has
 * room; offset[k] is where FIFO k's run stands within a message. */
_Noreturn static void flood(const int *fds, int n)
{
	static char run[CHUNK + MESSAGE];
	for (size_t i = 0; i < sizeof run; i++)
		run[i] = message[i % MESSAGE];
	struct pollfd *polls = calloc((size_t)n, sizeof *polls);
	size_t *offset = calloc((size_t)n, sizeof *offset);
	if (polls == NULL || offset == NULL)
		fail("calloc");
	for (int k = 0; k < n; k++) {
		if (fcntl(fds[k], F_SETFL, O_WRONLY | O_NONBLOCK) == -1)
			fail("fcntl");
		polls[k] = (struct pollfd){.fd = fds[k], .events = POLLOUT};
	}
	for (;;) {
		if (poll(polls, (nfds_t)n, -1) < 0 && errno != EINTR)
			fail("poll");
		for (int k = 0; k < n; k++) {
			if (polls[k].revents & (POLLERR | POLLHUP))
				exit(0);
			if (!(polls[k].revents & POLLOUT))
				continue;
			ssize_t w;
			while ((w = write(fds[k], run + offset[k], CHUNK)) > 0)
				offset[k] = (offset[k] + (size_t)w) % MESSAGE;
			if (errno == EPIPE)
				exit(0);
			if (errno != EAGAIN)
				fail("write");
		}
	}
}

int main(int argc, char *argv[])
{
	if (argc < 3 || (strcmp(argv[1], "step") != 0 &&
	                  strcmp(argv[1], "flood") != 0)) {
		fprintf(stderr, "usage: feed step|flood FIFO...\n");
		return 2;
	}
	signal(SIGPIPE, SIG_IGN);
	int n = argc - 2;
	int *fds = calloc((size_t)n, sizeof *fds);
	if (fds == NULL)
		fail("calloc");
	for (int k = 0; k < n; k++) {
		if (mkfifo(argv[k + 2], 0666) == -1 && errno != EEXIST)
			fail("mkfifo");
		fds[k] = open(argv[k + 2], O_WRONLY);
		if (fds[k] == -1)
			fail("open");
	}
	if (argv[1][0] == 's')
		step(fds, n);
	else
		flood(fds, n);
}
