// The reporting policy: when a repeated report's line is due and what it
// counts, and when a wait for a source is reported.  Times are
// CLOCK_MONOTONIC nanoseconds, passed in, so that the policy reads no clock.
#pragma once

#include <cstdint>
#include <limits>

inline constexpr std::int64_t SECOND_NS = 1'000'000'000;
// A kind of report gives at most one line in this time while it goes on, and
// one quiet for this long starts again with a line of its own at once.
inline constexpr std::int64_t SUMMARY_PERIOD_NS = 60 * SECOND_NS;

// One source's (or the device's) report of one kind.
struct summary {
	std::int64_t line_ns; // when its last line was written
	std::int64_t last_ns; // its last occurrence
	long pending;         // occurrences since that line, not yet written
};

// A kind that has never occurred: its last occurrence is too long ago for
// a run to go on, whatever the clock says.
inline constexpr summary NO_SUMMARY = {
    0, std::numeric_limits<std::int64_t>::min() / 2, 0};

// A summary line to write: count occurrences in seconds; no line when count
// is 0.
struct summary_line {
	long count;
	long seconds;
};

// Starts a run of a kind at now, after *before, what an earlier run left
// unwritten (count 0 when nothing).
void start_run(summary *s, std::int64_t now, summary_line *before);

// Counts n occurrences at now.  Returns true when they begin (or begin
// again, after a quiet period) and are to be written at once with the
// report's own text; *before is then what was counted before them and not
// yet written, to be written first (count 0 when nothing is).  When they
// are counted for a summary line, *next_due is made no later than that
// line's time, so that one look at the earliest due time a cycle tells
// whether any summary of any source is due.  Inline, as it runs for every
// occurrence: a few instructions unless a line is due.
[[nodiscard]] inline bool count_occurrences(summary *s, std::int64_t now,
                                            long n, summary_line *before,
                                            std::int64_t *next_due)
{
	if (now - s->last_ns < SUMMARY_PERIOD_NS) [[likely]] {
		if (s->pending == 0 && s->line_ns + SUMMARY_PERIOD_NS < *next_due)
			*next_due = s->line_ns + SUMMARY_PERIOD_NS;
		s->pending += n;
		s->last_ns = now;
		return false;
	}
	start_run(s, now, before);
	return true;
}

// When the summary line of what s has counted is due: never
// (std::numeric_limits<std::int64_t>::max()) with nothing counted.
[[nodiscard]] inline std::int64_t due_at(const summary &s)
{
	return s.pending == 0 ? std::numeric_limits<std::int64_t>::max()
	                      : s.line_ns + SUMMARY_PERIOD_NS;
}

// Whatever is counted and not yet written, due or not: for the end.
[[nodiscard]] summary_line take_rest(summary *s, std::int64_t now);

// The summary line due at now: what was counted since the last line, once
// a period has passed since that line.
[[nodiscard]] inline summary_line take_due(summary *s, std::int64_t now)
{
	if (s->pending == 0 || now - s->line_ns < SUMMARY_PERIOD_NS) [[likely]]
		return {0, 0};
	return take_rest(s, now);
}

// True when something is counted and not yet written.
[[nodiscard]] inline bool has_pending(const summary &s)
{
	return s.pending != 0;
}

// How long a wait has lasted when its waiting line number lines (from 0) is
// due: 10 s, 1 min, 10 min, then each whole hour.
[[nodiscard]] constexpr std::int64_t wait_line_due(int lines)
{
	if (lines == 0)
		return 10 * SECOND_NS;
	if (lines == 1)
		return 60 * SECOND_NS;
	if (lines == 2)
		return 600 * SECOND_NS;
	return std::int64_t{lines - 2} * 3600 * SECOND_NS;
}

// A source's wait: from the start of its first turn that gives no value
// (or from its open) to its next value.
struct wait_state {
	std::int64_t since; // when the wait began
	int lines;          // waiting lines written for it
	bool waiting;       // its last turn (or its open) gave no value
};

// Starts a wait at a turn beginning at turn_start, unless one goes on.
inline void begin_turn(wait_state *w, std::int64_t turn_start)
{
	// lines is 0 here: end_wait, the only end of a wait, clears it.
	if (!w->waiting) {
		w->since = turn_start;
		w->waiting = true;
	}
}

// True when a waiting line is due at now; it is then counted as written.
[[nodiscard]] bool take_wait_line(wait_state *w, std::int64_t now);

// Ends the wait with a value at now.  Returns the whole seconds it lasted
// when it was reported (a "value after" line is due), else -1.
[[nodiscard]] inline long end_wait(wait_state *w, std::int64_t now)
{
	w->waiting = false;
	if (w->lines == 0) [[likely]]
		return -1;
	w->lines = 0;
	return static_cast<long>((now - w->since) / SECOND_NS);
}
