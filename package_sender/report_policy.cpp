// The reporting policy's rules over time.
#include "report_policy.h"

namespace {

long seconds_between(std::int64_t from, std::int64_t to)
{
	return static_cast<long>((to - from) / SECOND_NS);
}

} // namespace

bool count_occurrences(summary *s, std::int64_t now, long n,
                       summary_line *before)
{
	*before = {0, 0};
	if (s->going_on && now - s->last_ns < SUMMARY_PERIOD_NS) {
		s->pending += n;
		s->last_ns = now;
		return false;
	}
	*before = take_rest(s, now);
	s->going_on = true;
	s->line_ns = now;
	s->last_ns = now;
	return true;
}

summary_line take_due(summary *s, std::int64_t now)
{
	if (s->pending == 0 || now - s->line_ns < SUMMARY_PERIOD_NS)
		return {0, 0};
	return take_rest(s, now);
}

summary_line take_rest(summary *s, std::int64_t now)
{
	if (s->pending == 0)
		return {0, 0};
	const summary_line line = {s->pending, seconds_between(s->line_ns, now)};
	s->pending = 0;
	s->line_ns = now;
	return line;
}

bool take_wait_line(wait_state *w, std::int64_t now)
{
	if (!w->waiting || now - w->since < wait_line_due(w->lines))
		return false;
	w->lines++;
	return true;
}

long end_wait(wait_state *w, std::int64_t now)
{
	const bool reported = w->lines > 0;
	w->waiting = false;
	w->lines = 0;
	return reported ? seconds_between(w->since, now) : -1;
}
