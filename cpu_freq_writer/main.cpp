// cpu_freq_writer: writes CPU 0's current frequency in GHz into /tmp/pipeTwo
// once a second.
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "freq.h"

namespace {

constexpr const char *PIPE_TWO = "/tmp/pipeTwo";
constexpr const char *FREQ_PATH =
    "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_cur_freq";

void read_cpu_freq_and_write(int fd)
{
	char line[1024];
	char out[128];

	// Opened anew on each call, so every reading starts at the top of the file.
	FILE *f = fopen(FREQ_PATH, "r");
	if (f == nullptr) {
		perror("Failed to open CPU freq file");
		return;
	}
	long khz = 0;
	if (fgets(line, sizeof line, f) == nullptr || !parse_khz(line, &khz)) {
		fputs("Error reading CPU freq\n", stderr);
		fclose(f);
		return;
	}
	format_ghz(khz, out, sizeof out);

	// The count takes in the terminating zero, which marks where one reading ends in the byte
	// stream: "2.400" goes out as 6 bytes.
	if (write(fd, out, strlen(out) + 1) < 0)
		perror("write to pipeTwo");
	else
		printf("Wrote CPU freq: %s GHz\n", out);
	fclose(f);
}

} // namespace

int main()
{
	mkfifo(PIPE_TWO, 0666);
	// With a FIFO at this path, this blocks until some process opens it for reading.
	int fd = open(PIPE_TWO, O_WRONLY);
	if (fd == -1) {
		perror("Failed to open pipeTwo for writing");
		return 1;
	}
	// Looks at the open descriptor, not the path, so the file tested is the one written to.
	struct stat st = {};
	if (fstat(fd, &st) == -1 || !S_ISFIFO(st.st_mode)) {
		fputs("/tmp/pipeTwo is not a FIFO\n", stderr);
		close(fd);
		return 1;
	}

	for (;;) {
		read_cpu_freq_and_write(fd);
		sleep(1);
	}
}
