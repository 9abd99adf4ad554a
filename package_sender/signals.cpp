// The collector's signal handlers and its one-second tick.
#include "signals.h"

#include <cerrno>

#include <sys/time.h>
#include <unistd.h>

volatile std::sig_atomic_t in_blocking_call = 0;
volatile std::sig_atomic_t stop_signal = 0;

namespace {

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

signal_hooks hooks_taken = {};

void on_alarm(int /*sig*/)
{
	const int saved = errno;
	hooks_taken.on_tick();
	errno = saved;
}

void on_stop_signal(int sig)
{
	if (stop_signal == 0)
		stop_signal = sig;
	if (in_blocking_call != 0)
		stop_now();
}

bool handle(int sig, void (*handler)(int))
{
	struct sigaction sa = {};
	sa.sa_handler = handler;
	sa.sa_flags = SA_RESTART;
	// Each handler runs alone, so that on_stop never meets a tick halfway.
	sigfillset(&sa.sa_mask);
	return sigaction(sig, &sa, nullptr) == 0;
}

} // namespace

bool take_signals(signal_hooks hooks)
{
	hooks_taken = hooks;
	for (int sig : STOP_SIGNALS)
		if (!handle(sig, on_stop_signal))
			return false;
	if (!handle(SIGALRM, on_alarm))
		return false;
	const struct itimerval second = {{1, 0}, {1, 0}};
	return setitimer(ITIMER_REAL, &second, nullptr) == 0;
}

void stop_now()
{
	// A second stop signal now finds no blocking call to end, and nothing
	// else runs alongside what is written.
	in_blocking_call = 0;
	sigset_t all;
	sigfillset(&all);
	sigprocmask(SIG_BLOCK, &all, nullptr);
	const int sig = stop_signal;
	hooks_taken.on_stop(sig);
	signal(sig, SIG_DFL);
	sigset_t just_sig;
	sigemptyset(&just_sig);
	sigaddset(&just_sig, sig);
	// A second stop of the same signal, pending, ends it here; else raise.
	sigprocmask(SIG_UNBLOCK, &just_sig, nullptr);
	raise(sig);
	// cppcheck-suppress unreachableCode
	_exit(128 + sig); // not reached: the signal ends the process
}
