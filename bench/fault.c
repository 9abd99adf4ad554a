/* The faults that scripts/bench links into builds of package_sender, one a
 * build and its source untouched, to check that the gate fails each:
 * compiled with -DFAULT_STARTUP (linked as it is) or with -DFAULT_CALLS,
 * -DFAULT_INSTRUCTIONS or -DFAULT_PAUSE (linked with -Wl,--wrap=usleep, so
 * that they run in each cycle's pause). */
#include <time.h>
#include <unistd.h>

#if defined FAULT_STARTUP

/* 2000 system calls more before main. */
__attribute__((constructor)) static void slow_start(void)
{
	for (int i = 0; i < 2000; i++)
		getppid();
}

#else

/* The names that the linker's --wrap gives the call and the wrapped one. */
/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
int __real_usleep(useconds_t us);
/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
int __wrap_usleep(useconds_t us);

/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
int __wrap_usleep(useconds_t us)
{
#if defined FAULT_CALLS
	/* One system call more a cycle. */
	getppid();
#elif defined FAULT_INSTRUCTIONS
	/* About 800 instructions more a cycle. */
	for (volatile int i = 0; i < 130; i++) {
	}
#elif defined FAULT_PAUSE
	/* Twice the pause; the first half not through usleep, at which
	 * callgrind's dumps are taken, so that they stay one a cycle. */
	const struct timespec pause = {(time_t)(us / 1000000),
	                               (long)(us % 1000000) * 1000};
	nanosleep(&pause, NULL);
#else
#error "one of FAULT_STARTUP, FAULT_CALLS, FAULT_INSTRUCTIONS, FAULT_PAUSE"
#endif
	return __real_usleep(us);
}

#endif
