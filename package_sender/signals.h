// The collector's signals: a tick each second, by which waits are
// reported, and the stop signals (SIGTERM, SIGINT, SIGHUP), taken at once
// when they come in a blocking call and otherwise at the start of the next.
#pragma once

#include <atomic>
#include <csignal>

// What the handlers call.  on_tick runs each second, in the handler,
// whatever the collector is doing; on_stop(sig) writes what is pending
// before the collector ends by sig, and runs either in the handler, while
// the collector sleeps in a blocking call (so outside standard I/O and with
// every table as it was before the call), or at the start of a blocking
// call.
struct signal_hooks {
	void (*on_tick)();
	void (*on_stop)(int sig);
};

// Nonzero while the collector is in a blocking call that a stop may end.
extern volatile std::sig_atomic_t in_blocking_call;
// The stop signal taken, 0 before one comes.
extern volatile std::sig_atomic_t stop_signal;

// Takes the stop signals over and starts the tick.  Every handler restarts
// the call it interrupts (SA_RESTART), so that no call, standard I/O's
// writes included, sees EINTR from them, except a sleep, which the caller
// resumes for its rest.  Returns false, errno set, when that fails.
[[nodiscard]] bool take_signals(signal_hooks hooks);

// Ends the collector by the stop signal taken: on_stop, then that signal's
// own default action, so that its exit status is what the signal makes it.
[[noreturn]] void stop_now();

// Marks a blocking call.  A stop taken before it is taken here; one that
// comes during it is taken by its handler, so that none waits for the call
// to return.
inline void begin_blocking_call()
{
	in_blocking_call = 1;
	std::atomic_signal_fence(std::memory_order_seq_cst);
	if (stop_signal != 0)
		stop_now();
}

inline void end_blocking_call()
{
	std::atomic_signal_fence(std::memory_order_seq_cst);
	in_blocking_call = 0;
}
