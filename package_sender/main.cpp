// package_sender: collects one value per source FIFO each cycle and writes
// them as one package to the packet receiver device.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "package.h"
#include "source.h"

static const char *const CHAR_DEV = "/dev/packet_receiver";
static constexpr useconds_t CYCLE_PAUSE_US = 200000;

static void send_package(const char *package, int dev_fd)
{
	char copy[PACKAGE_SIZE] = {};
	snprintf(copy, sizeof copy, "%s", package);
	ssize_t n = write(dev_fd, copy, strlen(copy));
	if (n < 0)
		perror("write /dev/packet_receiver");
	else
		printf("Wrote %ld bytes to %s\n", static_cast<long>(n), CHAR_DEV);
}

static void close_sources(const int *fds, int nsources)
{
	for (int k = 0; k < nsources; k++)
		close(fds[k]);
}

int main(int argc, char *argv[])
{
	const int nsources = argc - 1;
	const auto nslots = static_cast<std::size_t>(nsources > 0 ? nsources : 1);

	auto *fds = static_cast<int *>(calloc(nslots, sizeof(int)));
	if (fds == nullptr) {
		perror("calloc fds");
		return 1;
	}
	auto *held = static_cast<pending *>(calloc(nslots, sizeof(pending)));
	if (held == nullptr) {
		perror("calloc fds");
		free(fds);
		return 1;
	}

	for (int k = 0; k < nsources; k++) {
		const char *path = argv[k + 1];
		if (mkfifo(path, 0666) == -1 && errno != EEXIST) {
			perror("mkfifo pipe");
			free(held);
			free(fds);
			return 1;
		}
		fds[k] = open(path, O_RDONLY);
		if (fds[k] == -1) {
			perror("open pipe for reading");
			free(held);
			free(fds);
			return 1;
		}
	}

	int dev_fd = open(CHAR_DEV, O_WRONLY);
	if (dev_fd == -1) {
		perror("open /dev/packet_receiver");
		close_sources(fds, nsources);
		free(held);
		free(fds);
		return 1;
	}
	printf("Opened %s for writing.\n", CHAR_DEV);

	char value[VALUE_SIZE];
	char package[PACKAGE_SIZE];
	for (;;) {
		snprintf(package, sizeof package, "%s", SENDER_FIELD);
		for (int k = 0; k < nsources; k++) {
			ssize_t n = read_pipe(&fds[k], &held[k], value, sizeof value,
			                      argv[k + 1]);
			if (n < 0) {
				fputs("Error reading from pipe\n", stderr);
				free(held);
				free(fds);
				return 1;
			}
			if (n > 0 && !build_package(package, sizeof package, value, k))
				fprintf(stderr,
				        "Package full: value of source %d left out\n", k);
		}
		send_package(package, dev_fd);
		usleep(CYCLE_PAUSE_US);
	}
}
