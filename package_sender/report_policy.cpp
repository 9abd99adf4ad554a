// The reporting policy's rules over time.
#include "report_policy.h"

namespace {

long seconds_between(std::int64_t from, std::int64_t to)
{
	return static_cast<long>((to - from) / SECOND_NS);
}

} // namespace

void start_run(summary *s, std::int64_t now, summary_line *before)
{
	*before = take_rest(s, now);
	s->line_ns = now;
	s->last_ns = now;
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
