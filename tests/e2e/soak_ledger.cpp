// The soak's accounting: the collector's output read cycle by cycle, each
// source's byte stream framed as the collector frames it, and a walk through
// both that checks every package the device got.
#include "soak_ledger.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "messages.h"
#include "model.h"

namespace soak {

namespace {

using e2e::take;
using e2e::take_number;
using model::MAX_VALUE;

constexpr std::string_view EIO_TEXT = "Input/output error";
constexpr std::size_t FAULTS_KEPT = 40;

// The numbers in a line, in order: a report's fields, to make the line
// again from them with messages.h.
std::vector<std::size_t> numbers_in(std::string_view line)
{
	std::vector<std::size_t> numbers;
	for (std::size_t n = 0; !line.empty();)
		if (take_number(&line, &n))
			numbers.push_back(n);
		else
			line.remove_prefix(1);
	return numbers;
}

void add_fault(std::vector<std::string> *faults, std::string text)
{
	if (faults->size() < FAULTS_KEPT)
		faults->push_back(std::move(text));
	else if (faults->size() == FAULTS_KEPT)
		faults->emplace_back("... and more");
}

std::string shown(std::string_view bytes)
{
	static const char hex[] = "0123456789ABCDEF";
	std::string out;
	for (char ch : bytes) {
		auto c = static_cast<unsigned char>(ch);
		if (c >= 0x20 && c < 0x7f) {
			out += ch;
		} else {
			out += "\\x";
			out += hex[c >> 4];
			out += hex[c & 15];
		}
	}
	return out;
}

// A package's pairs by source, or why it is not well formed.
std::optional<std::map<int, std::string>>
read_package(const e2e::device_write &e, std::size_t nsources, std::string *why)
{
	if (e.count != e.text.size()) {
		*why = "recorded " + std::to_string(e.count) + " bytes for a text of " +
		       std::to_string(e.text.size());
		return std::nullopt;
	}
	if (e.text.size() > model::PACKAGE_SIZE - 1) {
		*why = "longer than " + std::to_string(model::PACKAGE_SIZE - 1) +
		       " characters";
		return std::nullopt;
	}
	std::string_view s = e.text;
	if (!take(&s, model::SENDER_FIELD)) {
		*why = "does not begin with " + std::string(model::SENDER_FIELD);
		return std::nullopt;
	}
	std::map<int, std::string> pairs;
	long last = -1;
	while (!s.empty()) {
		long k = 0;
		if (!take(&s, model::ID_KEY) || !take_number(&s, &k) ||
		    !take(&s, model::VALUE_KEY)) {
			*why = "a pair is malformed at \"" + shown(s) + "\"";
			return std::nullopt;
		}
		std::size_t end = s.find(' ');
		std::string_view value = s.substr(0, end);
		s.remove_prefix(value.size());
		if (k <= last || k >= static_cast<long>(nsources)) {
			*why = "VALUE_ID=" + std::to_string(k) + " out of order or range";
			return std::nullopt;
		}
		if (value.empty() || model::cleaned(value) != value) {
			*why = "the value of source " + std::to_string(k) +
			       " is empty or holds control bytes";
			return std::nullopt;
		}
		pairs[static_cast<int>(k)] = std::string(value);
		last = k;
	}
	return pairs;
}

// A value the collector frames out of a source's stream: bytes [begin, end)
// of it, whose text is the value, or the held bytes found at end of file.
struct unit {
	std::size_t begin;
	std::size_t end;
	// cppcheck-suppress unusedStructMember
	std::string text;
	// cppcheck-suppress unusedStructMember
	bool cut; // an overlong message's first bytes
};

// Where each message's written bytes sit in its source's stream.
struct placed {
	std::size_t begin;
	std::size_t gen;
	std::size_t index;
};

// One source's stream, the writers' bytes end to end as the FIFO carries
// them, and how far the collector has taken it.
struct source_walk {
	const std::vector<generation> *gens = nullptr;
	std::string bytes;
	std::vector<std::size_t> gen_end;
	std::vector<placed> messages;
	// Whole messages in stream order: when their write returned, their seq.
	std::vector<std::pair<std::int64_t, std::uint32_t>> returns;
	std::size_t pos = 0;
	std::size_t eof_gen = SIZE_MAX;
	bool lost = false; // a fault made the rest of the walk meaningless
};

source_walk make_walk(const std::vector<generation> &gens)
{
	source_walk w;
	w.gens = &gens;
	for (std::size_t g = 0; g < gens.size(); g++) {
		for (std::size_t i = 0; i < gens[g].messages.size(); i++) {
			const sent &m = gens[g].messages[i];
			if (m.written == 0)
				continue;
			w.messages.push_back({w.bytes.size(), g, i});
			w.bytes.append(m.bytes, 0, m.written);
			if (m.written == m.bytes.size())
				w.returns.emplace_back(m.returned_us, m.seq);
		}
		w.gen_end.push_back(w.bytes.size());
	}
	return w;
}

// The next value the model frames from pos; empty messages are passed
// over.  A value cut from an overlong message is one the soak's messages
// cannot make.
std::optional<unit> next_unit(const source_walk &w)
{
	model::stream s;
	std::size_t begin = w.pos;
	for (std::size_t i = w.pos; i < w.bytes.size(); i++) {
		const model::framed f = model::frame(&s, {&w.bytes[i], 1});
		if (f.count > 0)
			return unit{begin, i + 1, f.newest, f.cut};
		if (model::held(s) == 0)
			begin = i + 1;
	}
	return std::nullopt;
}

std::size_t message_at(const source_walk &w, std::size_t offset)
{
	auto it = std::upper_bound(
	    w.messages.begin(), w.messages.end(), offset,
	    [](std::size_t off, const placed &p) { return off < p.begin; });
	return static_cast<std::size_t>(it - w.messages.begin()) - 1;
}

const sent &message_of(const source_walk &w, std::size_t at)
{
	const placed &p = w.messages[at];
	return (*w.gens)[p.gen].messages[p.index];
}

// What became of a value: the count of source_ledger it adds to.
using fate = std::size_t source_ledger::*;

// Credits every message that a value is made of with what became of it.
void credit(const source_walk &w, const unit &u, fate f, source_ledger *l)
{
	for (std::size_t at = message_at(w, u.begin);
	     at < w.messages.size() && w.messages[at].begin < u.end; at++) {
		const sent &m = message_of(w, at);
		const generation &g = (*w.gens)[w.messages[at].gen];
		if (g.end_marker) {
			l->marker_taken += m.written == m.bytes.size() ? 1 : 0;
			l->marker_delivered += f == &source_ledger::delivered ? 1 : 0;
			continue;
		}
		if (m.written < m.bytes.size()) {
			// Alone when the value ends within the torn message's bytes.
			const bool alone = at + 1 == w.messages.size() ||
			                   u.end <= w.messages[at + 1].begin;
			(alone ? l->torn_alone : l->torn_joined)++;
			continue;
		}
		(l->*f)++;
	}
}

std::uint32_t seq_of(const source_walk &w, const unit &u)
{
	return message_of(w, message_at(w, u.end - 1)).seq;
}

struct walk_context {
	std::size_t cycle;
	int source;
	std::vector<std::string> *faults;

	void fault(source_walk *w, const std::string &text) const
	{
		add_fault(faults, "cycle " + std::to_string(cycle) + ", source " +
		                      std::to_string(source) + ": " + text);
		w->lost = true;
	}
};

// The cycle that found the writer gone took only what it held, the start
// of a message torn by a kill, if anything: every whole message must have
// been taken before.
std::optional<unit> take_at_end_of_file(source_walk *w, const walk_context &at)
{
	auto it = std::lower_bound(w->gen_end.begin(), w->gen_end.end(), w->pos);
	auto g = static_cast<std::size_t>(it - w->gen_end.begin());
	if (w->pos == 0 || g == w->gen_end.size()) {
		at.fault(w, "end of file before anything was taken");
		return std::nullopt;
	}
	if (g == w->eof_gen) {
		at.fault(w, "end of file twice after one writer: the next writer's "
		            "messages are lost");
		return std::nullopt;
	}
	const std::string bytes = w->bytes.substr(w->pos, w->gen_end[g] - w->pos);
	model::stream s;
	if (model::frame(&s, bytes).count > 0) {
		at.fault(w, "end of file while whole messages were never taken: \"" +
		                shown(bytes) + "\"");
		return std::nullopt;
	}
	const std::string rest = model::take_tail(&s);
	std::optional<unit> tail;
	if (!rest.empty())
		// The tail is the text after the last message end, which may be
		// the "\n" of a "\r\n" whose message was taken before.
		tail = unit{w->gen_end[g] - rest.size(), w->gen_end[g], rest, false};
	w->pos = w->gen_end[g];
	w->eof_gen = g;
	return tail;
}

// What a source gave in one cycle: its value (none only at end of file),
// after crediting the older ones it passed over.
std::optional<unit> take_cycle(source_walk *w, const cycle &c, fate f,
                               const walk_context &at, source_ledger *l)
{
	auto d = c.dropped.find(at.source);
	int dropped = d == c.dropped.end() ? 0 : d->second;
	if (std::find(c.reopened.begin(), c.reopened.end(), at.source) !=
	    c.reopened.end()) {
		std::optional<unit> tail = take_at_end_of_file(w, at);
		if (w->lost || dropped == 0) {
			if (tail)
				credit(*w, *tail, f, l);
			return tail;
		}
		// Read again after a held-up cycle: a new writer's messages
		// replaced what the last one left unfinished.
		if (!tail) {
			at.fault(w, "dropped values in the cycle that found end of file "
			            "with nothing held");
			return std::nullopt;
		}
		credit(*w, *tail, &source_ledger::dropped, l);
		dropped--;
	}
	for (int i = 0;; i++) {
		std::optional<unit> u = next_unit(*w);
		if (!u) {
			at.fault(w, "took " + std::to_string(dropped + 1) +
			                " values where only " + std::to_string(i) +
			                " were written");
			return std::nullopt;
		}
		if (u->cut || u->text.size() > MAX_VALUE) {
			at.fault(w, "a value longer than the soak's messages can make");
			return std::nullopt;
		}
		w->pos = u->end;
		if (i == dropped) {
			credit(*w, *u, f, l);
			return u;
		}
		credit(*w, *u, &source_ledger::dropped, l);
	}
}

// Where a delivered value really came from, for the fault's text.
std::string whereabouts(const source_walk &w, const std::string &value)
{
	for (std::size_t at = 0; at < w.messages.size(); at++) {
		const sent &m = message_of(w, at);
		if (model::cleaned(m.bytes.substr(
		        0, m.bytes.find_first_of(std::string_view("\0\r\n", 3)))) !=
		    value)
			continue;
		return w.messages[at].begin < w.pos ? " (a value taken before: twice "
		                                      "or out of order)"
		                                    : " (a value further on: values "
		                                      "lost between)";
	}
	return " (no writer wrote it)";
}

// A package's value of a source may not be older than the newest message
// whose write returned before the previous write reached the device: the
// cycle read the source after that write.  This holds for a cycle that
// waited in a reopen too: the sources it read before the wait were read
// after the previous write all the same, though they may be older than what
// came during the wait.  Times are CLOCK_REALTIME, taken by the producer
// after its write returned and by the stand-in as the write reached it.
void check_lag(const source_walk &w, const unit &u, std::int64_t previous_us,
               const walk_context &at)
{
	auto it = std::partition_point(
	    w.returns.begin(), w.returns.end(),
	    [&](const auto &r) { return r.first < previous_us; });
	if (it == w.returns.begin())
		return;
	std::uint32_t newest = std::prev(it)->second;
	std::uint32_t got = seq_of(w, u);
	if (got < newest)
		add_fault(at.faults,
		          "cycle " + std::to_string(at.cycle) + ", source " +
		              std::to_string(at.source) + ": sent message " +
		              std::to_string(got) + " though " +
		              std::to_string(newest) +
		              " was written before the previous package reached "
		              "the device: more than one cycle behind");
}

void check_delivered(source_walk *w, const std::optional<unit> &value,
                     const cycle &c, const std::map<int, std::string> &pairs,
                     std::int64_t previous_us, const walk_context &at)
{
	auto pair = pairs.find(at.source);
	bool left_out = std::find(c.left_out.begin(), c.left_out.end(),
	                          at.source) != c.left_out.end();
	if (!value || left_out) {
		if (pair != pairs.end())
			at.fault(w, "the package has \"" + pair->second + "\" where " +
			                (left_out ? "the value was reported left out"
			                          : "the writer was found gone"));
		return;
	}
	std::string want = model::cleaned(value->text);
	if (pair == pairs.end()) {
		at.fault(w, "the package lacks the value \"" + want + "\"");
		return;
	}
	if (pair->second != want) {
		at.fault(w, "the package has \"" + pair->second + "\" where \"" + want +
		                "\" is next" + whereabouts(*w, pair->second));
		return;
	}
	if (previous_us >= 0)
		check_lag(*w, *value, previous_us, at);
}

fate fate_of(const cycle &c, int source)
{
	if (std::find(c.left_out.begin(), c.left_out.end(), source) !=
	    c.left_out.end())
		return &source_ledger::left_out;
	switch (c.result) {
	case outcome::delivered:
		return &source_ledger::delivered;
	case outcome::refused:
		return &source_ledger::refused;
	case outcome::unopened:
		return &source_ledger::unwritten;
	}
	return &source_ledger::unwritten;
}

// Counts the messages, and what no cycle took.
void close_books(const source_walk &w, source_ledger *l, const walk_context &at)
{
	for (std::size_t g = 0; g < w.gens->size(); g++) {
		const generation &gen = (*w.gens)[g];
		l->writers++;
		l->kills += gen.killed ? 1 : 0;
		for (const sent &m : gen.messages) {
			bool whole = m.written == m.bytes.size();
			if (gen.end_marker)
				l->marker_written += whole ? 1 : 0;
			else if (whole)
				l->written++;
			else if (m.written > 0)
				l->torn++;
			if (!whole && m.written > 0 && !gen.killed)
				add_fault(at.faults, "source " + std::to_string(at.source) +
				                         ": a writer that was not killed tore "
				                         "message " +
				                         std::to_string(m.seq));
		}
	}
	if (w.lost)
		return;
	std::size_t torn_left = 0;
	for (std::size_t at_msg = w.pos == 0 ? 0 : message_at(w, w.pos - 1) + 1;
	     at_msg < w.messages.size(); at_msg++) {
		const sent &m = message_of(w, at_msg);
		if ((*w.gens)[w.messages[at_msg].gen].end_marker)
			continue;
		if (m.written == m.bytes.size())
			l->remaining++;
		else
			torn_left++;
	}
	if (l->remaining > 0 || torn_left > 0)
		add_fault(at.faults,
		          "source " + std::to_string(at.source) + ": " +
		              std::to_string(l->remaining + torn_left) +
		              " messages before the end marker were never taken");
	if (l->written != l->delivered + l->dropped + l->refused + l->unwritten +
	                      l->left_out + l->remaining ||
	    l->torn != l->torn_alone + l->torn_joined + torn_left)
		add_fault(at.faults, "source " + std::to_string(at.source) +
		                         ": the ledger does not balance");
	if (l->torn > l->kills)
		add_fault(at.faults, "source " + std::to_string(at.source) +
		                         ": more torn messages than kills");
}

} // namespace

transcript parse_output(std::string_view out,
                        const std::vector<std::string> &fifos)
{
	transcript t;
	cycle cur;
	bool cur_begun = false;
	bool started = false;
	bool device_closed = false; // after a failed write or open
	std::size_t line_no = 0;
	auto fault = [&](const std::string &why, std::string_view line) {
		add_fault(&t.faults, "output line " + std::to_string(line_no) + " \"" +
		                         shown(line) + "\": " + why);
	};
	auto finish = [&](outcome result, std::string_view error) {
		cur.result = result;
		cur.error = std::string(error);
		if (device_closed && !cur.opened && result != outcome::unopened)
			fault("a package written without the device opened again", "");
		device_closed = result != outcome::delivered;
		t.cycles.push_back(std::move(cur));
		cur = {};
		cur_begun = false;
	};
	for (std::size_t nl; (nl = out.find('\n')) != std::string_view::npos;
	     out.remove_prefix(nl + 1)) {
		std::string_view line = out.substr(0, nl);
		std::string_view printed = out.substr(0, nl + 1);
		line_no++;
		std::vector<std::size_t> n = numbers_in(line);
		auto path =
		    std::find_if(fifos.begin(), fifos.end(), [&](const std::string &f) {
			    return printed == e2e::reopening(f);
		    });
		std::string_view rest = line;
		if (!started) {
			if (printed == e2e::OPENED)
				started = true;
			else
				fault("before the device was opened", line);
		} else if (printed == e2e::OPENED) {
			if (!device_closed || cur.opened)
				fault("the device opened while it was open", line);
			cur.opened = true;
			cur_begun = true;
		} else if (path != fifos.end()) {
			int k = static_cast<int>(path - fifos.begin());
			if (std::find(cur.reopened.begin(), cur.reopened.end(), k) !=
			    cur.reopened.end())
				fault("not a source reopened once in a cycle", line);
			else
				cur.reopened.push_back(k);
			cur_begun = true;
		} else if (n.size() == 1 && printed == e2e::wrote(n[0])) {
			cur.wrote = n[0];
			finish(outcome::delivered, "");
		} else if (take(&rest, e2e::OPEN_DEVICE_FAILED)) {
			if (cur.opened)
				fault("the device's open failed after it succeeded", line);
			finish(outcome::unopened, rest);
		} else if (take(&rest, e2e::WRITE_DEVICE_FAILED)) {
			finish(outcome::refused, rest);
		} else if ((n.size() == 2 &&
		            printed == e2e::dropped(n[0], static_cast<long>(n[1]))) ||
		           (n.size() == 1 && printed == e2e::left_out(n[0]))) {
			bool full = n.size() == 1;
			if (cur_begun || t.cycles.empty() || n[0] >= fifos.size() ||
			    (!full && n[1] == 0)) {
				fault("a report out of its place", line);
				continue;
			}
			cycle &last = t.cycles.back();
			int k = static_cast<int>(n[0]);
			if (full)
				last.left_out.push_back(k);
			else if (!last.dropped.emplace(k, static_cast<int>(n[1])).second)
				fault("a second count for a source in one cycle", line);
		} else {
			fault("not a line the collector prints in this run", line);
		}
	}
	return t;
}

ledger balance(const std::vector<std::vector<generation>> &sources,
               const transcript &t, const std::vector<e2e::device_write> &log)
{
	ledger l;
	l.sources.resize(sources.size());
	l.faults = t.faults;
	std::vector<source_walk> walks;
	walks.reserve(sources.size());
	for (const auto &gens : sources)
		walks.push_back(make_walk(gens));

	for (std::size_t i = 0; i < log.size(); i++) {
		std::string why;
		if (!log[i].failed && !read_package(log[i], sources.size(), &why)) {
			std::string fault = "package " + std::to_string(i) + " \"";
			fault += shown(log[i].text);
			fault += "\" is malformed: ";
			fault += why;
			add_fault(&l.faults, fault);
		}
	}
	std::size_t next_entry = 0;
	bool log_lost = false;
	for (std::size_t ci = 0; ci < t.cycles.size(); ci++) {
		const cycle &c = t.cycles[ci];
		const e2e::device_write *entry = nullptr;
		std::int64_t previous_us = -1;
		std::string cycle_name = "cycle " + std::to_string(ci);
		if (c.result == outcome::delivered) {
			l.packages++;
			if (next_entry < log.size() && !log[next_entry].failed) {
				entry = &log[next_entry];
				if (next_entry > 0)
					previous_us = log[next_entry - 1].time_us;
				next_entry++;
			} else if (!log_lost) {
				add_fault(&l.faults, cycle_name + ": the collector wrote a "
				                                  "package the device did "
				                                  "not record");
				log_lost = true;
			}
		} else if (c.result == outcome::refused) {
			l.refused++;
			if (c.error == EIO_TEXT) {
				if (next_entry < log.size() && log[next_entry].failed) {
					next_entry++;
				} else if (!log_lost) {
					add_fault(&l.faults, cycle_name + ": an EIO the device "
					                                  "did not record");
					log_lost = true;
				}
			}
		} else {
			l.unopened++;
		}
		if (entry != nullptr && entry->count != c.wrote)
			add_fault(&l.faults, cycle_name + ": the collector reported " +
			                         std::to_string(c.wrote) +
			                         " bytes, the device got " +
			                         std::to_string(entry->count));
		std::optional<std::map<int, std::string>> pairs;
		std::string why;
		if (entry != nullptr && !log_lost)
			pairs = read_package(*entry, sources.size(), &why);
		for (std::size_t k = 0; k < sources.size(); k++) {
			source_walk &w = walks[k];
			if (w.lost)
				continue;
			walk_context at = {ci, static_cast<int>(k), &l.faults};
			std::optional<unit> value =
			    take_cycle(&w, c, fate_of(c, at.source), at, &l.sources[k]);
			if (pairs && !w.lost)
				check_delivered(&w, value, c, *pairs, previous_us, at);
		}
	}
	if (!log_lost && next_entry < log.size())
		add_fault(&l.faults, std::to_string(log.size() - next_entry) +
		                         " writes the device recorded belong to no "
		                         "cycle the collector reported");
	for (std::size_t k = 0; k < sources.size(); k++) {
		walk_context at = {t.cycles.size(), static_cast<int>(k), &l.faults};
		close_books(walks[k], &l.sources[k], at);
	}
	return l;
}

} // namespace soak
