/* The faults that scripts/bench links into builds of package_sender, one a
 * build and its source untouched, to check that the gate fails each:
 * compiled with -DFAULT_STARTUP (linked as it is) or with -DFAULT_CALLS,
 * -DFAULT_INSTRUCTIONS or -DFAULT_PAUSE (linked with -Wl,--wrap=nanosleep,
 * so that they run in each cycle's pause). */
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
	/* Twice the pause; the first half not through nanosleep, at which
	 * callgrind's dumps are taken, so that they stay one a cycle. */
	clock_nanosleep(CLOCK_REALTIME, 0, pause, NULL);
#else
#error "one of FAULT_STARTUP, FAULT_CALLS, FAULT_INSTRUCTIONS, FAULT_PAUSE"
#endif
	return __real_nanosleep(pause, rest);
}

#endif
