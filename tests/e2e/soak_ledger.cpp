// The soak's accounting: the collector's output read for its packages, its
// writers found gone and its reports' totals, each source's byte stream
// framed as the collector frames it, and a walk through the stream by the
// values the device got.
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
// of it and its text.  A tail is the start of a message that a kill tore,
// the last bytes of its writer: a value of its own when the collector found
// the writer gone, else the start of the next writer's first value.
struct unit {
	std::size_t begin;
	std::size_t end;
	std::string text;
	std::size_t gen;
	bool tail;
};

// Where each message's written bytes sit in its source's stream.
struct placed {
	std::size_t begin;
	std::size_t gen;
	std::size_t index;
};

// What became of a tail.
enum class joining { unknown, alone, joined };

// One source's stream, the writers' bytes end to end as the FIFO carries
// them, its values, and what the walk made of them.
struct source_walk {
	const std::vector<generation> *gens = nullptr;
	std::string bytes;
	std::vector<std::size_t> gen_end;
	std::vector<placed> messages;
	// Whole messages in stream order: when their write returned, their seq.
	std::vector<std::pair<std::int64_t, std::uint32_t>> returns;
	std::vector<unit> units;
	std::vector<joining> tails; // for each unit, when it is a tail
	std::size_t read_end = 0;   // the bytes the collector read
	bool lost = false;          // a fault made the rest of the walk meaningless
};

// The values each writer's bytes make, framed from its first byte: where
// the collector found the writer before gone, it began anew, and where it
// did not, a writer's bytes begin with a message all the same, unless a
// tail was left before them.
void frame_units(source_walk *w, int source, std::vector<std::string> *faults)
{
	std::size_t from = 0;
	for (std::size_t g = 0; g < w->gen_end.size(); g++) {
		model::stream s;
		std::size_t begin = from;
		for (std::size_t i = from; i < w->gen_end[g]; i++) {
			const model::framed f = model::frame(&s, {&w->bytes[i], 1});
			if (f.count > 0) {
				if (f.cut || f.newest.size() > MAX_VALUE) {
					add_fault(faults, "source " + std::to_string(source) +
					                      ": a value longer than the soak's "
					                      "messages can make");
					w->lost = true;
				}
				w->units.push_back({begin, i + 1, f.newest, g, false});
			}
			if (model::held(s) == 0)
				begin = i + 1;
		}
		const std::string rest = model::take_tail(&s);
		if (!rest.empty())
			w->units.push_back(
			    {w->gen_end[g] - rest.size(), w->gen_end[g], rest, g, true});
		from = w->gen_end[g];
	}
	w->tails.assign(w->units.size(), joining::unknown);
}

source_walk make_walk(const std::vector<generation> &gens, std::size_t unread,
                      int source, std::vector<std::string> *faults)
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
	if (unread > w.bytes.size()) {
		add_fault(faults,
		          "source " + std::to_string(source) + ": " +
		              std::to_string(unread) +
		              " bytes left in the FIFO, more than were written");
		unread = w.bytes.size();
	}
	w.read_end = w.bytes.size() - unread;
	frame_units(&w, source, faults);
	return w;
}

// Whether unit u, a tail, may be one value with the next writer's first.
bool joinable(const source_walk &w, std::size_t u)
{
	return w.units[u].tail && u + 1 < w.units.size() && !w.units[u + 1].tail &&
	       w.units[u + 1].gen == w.units[u].gen + 1 &&
	       w.units[u + 1].begin == w.units[u].end;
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

std::uint32_t seq_at(const source_walk &w, std::size_t end)
{
	return message_of(w, message_at(w, end - 1)).seq;
}

// Where a delivered value really came from, for the fault's text.
std::string whereabouts(const source_walk &w, std::size_t from,
                        const std::string &value)
{
	for (std::size_t at = 0; at < w.units.size(); at++) {
		if (model::cleaned(w.units[at].text) != value)
			continue;
		return at < from ? " (a value taken before: twice or out of order)"
		                 : " (a value further on)";
	}
	for (std::size_t at = 0; at < w.messages.size(); at++) {
		const sent &m = message_of(w, at);
		if (model::cleaned(m.bytes.substr(
		        0, m.bytes.find_first_of(std::string_view("\0\r\n", 3)))) ==
		    value)
			return " (a message torn by a kill, sent as if whole)";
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
void check_lag(const source_walk &w, std::size_t end, std::int64_t previous_us,
               const std::string &where, std::vector<std::string> *faults)
{
	auto it = std::partition_point(
	    w.returns.begin(), w.returns.end(),
	    [&](const auto &r) { return r.first < previous_us; });
	if (it == w.returns.begin())
		return;
	std::uint32_t newest = std::prev(it)->second;
	std::uint32_t got = seq_at(w, end);
	if (got < newest)
		add_fault(faults, where + ": sent message " + std::to_string(got) +
		                      " though " + std::to_string(newest) +
		                      " was written before the previous package "
		                      "reached the device: more than one cycle behind");
}

// A value the device got: the units it is made of, and its package.
struct delivery {
	std::size_t first;
	std::size_t last;
	std::size_t package;
};

// Finds each delivered value of source k forward in its stream; the values
// between are passed over.  A tail is alone when it, or the value after it
// alone, was delivered, and joined when the two were delivered as one.
std::vector<delivery>
walk_deliveries(source_walk *w, int k,
                const std::vector<std::map<int, std::string>> &packages,
                const std::vector<std::int64_t> &previous_us,
                std::vector<std::string> *faults)
{
	std::vector<delivery> done;
	std::size_t next = 0;
	for (std::size_t p = 0; p < packages.size() && !w->lost; p++) {
		auto pair = packages[p].find(k);
		if (pair == packages[p].end())
			continue;
		const std::string &value = pair->second;
		const std::string where =
		    "package " + std::to_string(p) + ", source " + std::to_string(k);
		std::optional<delivery> found;
		for (std::size_t u = next; u < w->units.size() && !found; u++) {
			if (model::cleaned(w->units[u].text) == value)
				found = delivery{u, u, p};
			else if (joinable(*w, u) &&
			         model::cleaned(w->units[u].text + w->units[u + 1].text) ==
			             value)
				found = delivery{u, u + 1, p};
		}
		if (!found) {
			std::string text = where;
			text += ": the package has \"";
			text += value;
			text += "\", which is not further on in the stream";
			text += whereabouts(*w, next, value);
			add_fault(faults, text);
			w->lost = true;
			break;
		}
		const delivery d = *found;
		if (d.last > d.first)
			w->tails[d.first] = joining::joined;
		else if (w->units[d.first].tail)
			w->tails[d.first] = joining::alone;
		if (d.first > next && joinable(*w, d.first - 1))
			w->tails[d.first - 1] = joining::alone;
		if (w->units[d.last].end > w->read_end) {
			std::string text = where;
			text += ": \"";
			text += value;
			text += "\" delivered though still in the FIFO";
			add_fault(faults, text);
			w->lost = true;
			break;
		}
		if (previous_us[p] >= 0)
			check_lag(*w, w->units[d.last].end, previous_us[p], where, faults);
		done.push_back(d);
		next = d.last + 1;
	}
	return done;
}

// The tails the deliveries left open, decided by the times the collector
// found the writer gone: each such time falls between the source's two
// delivered values whose cycles enclose it, and so does the end of each
// writer whose end it may be.  Where the times between two delivered values
// are none, or as many as the writers' ends not yet decided, they decide
// the rest.
void decide_tails(source_walk *w, int k, const std::vector<delivery> &done,
                  const std::vector<std::size_t> &reopened,
                  std::vector<std::string> *faults)
{
	const std::size_t windows = done.size() + 1;
	// A time the writer was found gone, after n packages: between the
	// delivered values of packages before n and from n on.
	std::vector<long> found(windows);
	for (std::size_t n : reopened) {
		std::size_t d = 0;
		while (d < done.size() && done[d].package < n)
			d++;
		found[d]++;
	}
	// A writer's end at x: in the window of the first delivered value that
	// ends after it, or ends at it as a tail found at the end of file.
	auto window_of = [&](std::size_t x) {
		std::size_t d = 0;
		while (d < done.size()) {
			const unit &last = w->units[done[d].last];
			if (x < last.end || (x == last.end && last.tail &&
			                     w->tails[done[d].last] == joining::alone))
				break;
			d++;
		}
		return d;
	};
	std::vector<long> seen(windows);
	std::vector<long> open(windows);
	std::vector<std::vector<std::size_t>> undecided(windows);
	for (std::size_t g = 0; g < w->gen_end.size(); g++) {
		const std::size_t x = w->gen_end[g];
		const std::size_t d = window_of(x);
		auto tail =
		    std::find_if(w->units.begin(), w->units.end(), [&](const unit &u) {
			    return u.tail && u.gen == g && u.end == x;
		    });
		if (tail == w->units.end() ||
		    !joinable(*w, static_cast<std::size_t>(tail - w->units.begin()))) {
			open[d]++;
			continue;
		}
		const auto u = static_cast<std::size_t>(tail - w->units.begin());
		if (w->tails[u] == joining::alone) {
			seen[d]++;
		} else if (w->tails[u] == joining::unknown) {
			open[d]++;
			undecided[d].push_back(u);
		}
	}
	for (std::size_t d = 0; d < windows; d++) {
		const long free = found[d] - seen[d];
		if (free < 0 || free > open[d]) {
			add_fault(faults,
			          "source " + std::to_string(k) +
			              ": its writer found gone " +
			              std::to_string(found[d]) + " times where " +
			              std::to_string(seen[d] + open[d]) +
			              " writers may have ended, before delivered value " +
			              std::to_string(d));
			continue;
		}
		if (free != 0 && free != open[d])
			continue;
		for (std::size_t u : undecided[d])
			w->tails[u] = free == 0 ? joining::joined : joining::alone;
	}
}

// Counts the messages and values, what no cycle took, and whether the
// values read and not delivered are those the collector reported.
void close_books(const source_walk &w, const std::vector<delivery> &done, int k,
                 source_ledger *l, std::vector<std::string> *faults)
{
	const std::string name = "source " + std::to_string(k);
	for (const generation &gen : *w.gens) {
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
				add_fault(faults, name +
				                      ": a writer that was not killed tore "
				                      "message " +
				                      std::to_string(m.seq));
		}
	}
	if (l->torn > l->kills)
		add_fault(faults, name + ": more torn messages than kills");
	if (w.lost)
		return;
	for (const delivery &d : done)
		if ((*w.gens)[w.units[d.last].gen].end_marker)
			l->marker_delivered++;
	l->delivered = done.size();
	std::size_t unsure = 0;
	std::size_t torn_left = 0;
	for (std::size_t u = 0; u < w.units.size(); u++) {
		const unit &v = w.units[u];
		const sent &last = message_of(w, message_at(w, v.end - 1));
		const bool torn = last.written < last.bytes.size();
		const bool marker = (*w.gens)[v.gen].end_marker;
		if (marker) {
			// The end marker's messages are counted apart.
		} else if (v.end > w.read_end) {
			(torn ? torn_left : l->remaining)++;
		} else if (!v.tail) {
			// A torn message whose "\r" came through is a value all the same.
			l->torn_alone += torn ? 1 : 0;
		} else if (!joinable(w, u) || w.tails[u] == joining::alone) {
			l->torn_alone++;
		} else if (w.tails[u] == joining::joined) {
			l->torn_joined++;
		} else {
			unsure++;
		}
		if (v.end > w.read_end)
			continue;
		// A tail joined with the next unit is one value with it.
		if (!v.tail || !joinable(w, u) || w.tails[u] != joining::joined)
			l->read++;
	}
	l->torn_unsure = unsure;
	if (l->torn != l->torn_alone + l->torn_joined + unsure + torn_left)
		add_fault(faults, name + ": " + std::to_string(l->torn) +
		                      " torn messages, of which " +
		                      std::to_string(l->torn_alone + l->torn_joined +
		                                     unsure + torn_left) +
		                      " are found in the stream");
	if (l->remaining > 0)
		add_fault(faults, name + ": " + std::to_string(l->remaining) +
		                      " messages before the end marker were never "
		                      "taken");
	l->passed = l->read - l->delivered;
	const auto reported = static_cast<std::size_t>(l->dropped + l->left_out);
	if (reported > l->passed || reported + unsure < l->passed)
		add_fault(faults,
		          name + ": the ledger does not balance: " +
		              std::to_string(l->read) + " values read (" +
		              std::to_string(unsure) + " of them maybe joined), " +
		              std::to_string(l->delivered) + " delivered, " +
		              std::to_string(l->dropped) + " reported dropped and " +
		              std::to_string(l->left_out) + " left out");
}

// A device failure's line: its count, and whether it is the report at
// once of a failure just now (a summary tells of earlier ones).
struct device_failure {
	long count;   // cppcheck-suppress unusedStructMember
	bool at_once; // cppcheck-suppress unusedStructMember
};

std::optional<device_failure> device_failures(std::string_view line,
                                              std::string_view prefix)
{
	std::string_view rest = line;
	if (!take(&rest, prefix))
		return std::nullopt;
	std::vector<std::size_t> n = numbers_in(rest);
	const std::string what(prefix.substr(0, prefix.find(' ')));
	const std::string_view at = " s: ";
	const std::size_t error = rest.find(at);
	if (n.size() >= 2 && rest.starts_with("failed ") &&
	    error != std::string_view::npos &&
	    std::string(line) + "\n" ==
	        e2e::device_failed_in(what, static_cast<long>(n[0]),
	                              static_cast<long>(n[1]),
	                              std::string(rest.substr(error + at.size()))))
		return device_failure{static_cast<long>(n[0]), false};
	return device_failure{1, true};
}

} // namespace

transcript parse_output(std::string_view out,
                        const std::vector<std::string> &fifos)
{
	transcript t;
	t.reopened.resize(fifos.size());
	t.dropped.resize(fifos.size());
	t.left_out.resize(fifos.size());
	bool started = false;
	bool device_closed = false; // after a failed write or open reported
	std::size_t line_no = 0;
	auto fault = [&](const std::string &why, std::string_view line) {
		add_fault(&t.faults, "output line " + std::to_string(line_no) + " \"" +
		                         shown(line) + "\": " + why);
	};
	for (std::size_t nl; (nl = out.find('\n')) != std::string_view::npos;
	     out.remove_prefix(nl + 1)) {
		std::string_view line = out.substr(0, nl);
		std::string_view printed = out.substr(0, nl + 1);
		line_no++;
		std::vector<std::size_t> n = numbers_in(line);
		auto fifo = [&](std::size_t k) {
			return k < fifos.size() ? fifos[k] : std::string();
		};
		auto path =
		    std::find_if(fifos.begin(), fifos.end(), [&](const std::string &f) {
			    return printed == e2e::reopening(f);
		    });
		const bool source_known = !n.empty() && n[0] < fifos.size();
		if (!started) {
			if (printed == e2e::OPENED) {
				started = true;
				t.opened++;
			} else {
				fault("before the device was opened", line);
			}
		} else if (printed == e2e::OPENED) {
			if (!device_closed && t.write_failures + t.open_failures == 0)
				fault("the device opened while it was open", line);
			device_closed = false;
			t.opened++;
		} else if (path != fifos.end()) {
			t.reopened[static_cast<std::size_t>(path - fifos.begin())]
			    .push_back(t.wrote.size());
		} else if (n.size() == 1 && printed == e2e::wrote(n[0])) {
			if (device_closed)
				fault("a package written without the device opened again",
				      line);
			t.wrote.push_back(n[0]);
		} else if (auto opens =
		               device_failures(line, e2e::OPEN_DEVICE_FAILED)) {
			t.open_failures += opens->count;
			device_closed = device_closed || opens->at_once;
		} else if (auto writes =
		               device_failures(line, e2e::WRITE_DEVICE_FAILED)) {
			t.write_failures += writes->count;
			device_closed = device_closed || writes->at_once;
		} else if (source_known && n.size() >= 2 && n.size() <= 3 && n[1] > 0 &&
		           printed ==
		               (n.size() == 2
		                    ? e2e::dropped(n[0], static_cast<long>(n[1]))
		                    : e2e::dropped_in(n[0], static_cast<long>(n[1]),
		                                      static_cast<long>(n[2])))) {
			t.dropped[n[0]] += static_cast<long>(n[1]);
		} else if (source_known && n.size() == 1 &&
		           printed == e2e::left_out(n[0])) {
			t.left_out[n[0]]++;
		} else if (n.size() == 3 && n[1] < fifos.size() && n[0] > 0 &&
		           printed == e2e::left_out_in(static_cast<long>(n[0]), n[1],
		                                       static_cast<long>(n[2]))) {
			t.left_out[n[1]] += static_cast<long>(n[0]);
		} else if (source_known && n.size() >= 2 &&
		           (printed == e2e::waiting(n[0], fifo(n[0]),
		                                    static_cast<long>(n.back())) ||
		            printed ==
		                e2e::value_after(n[0], static_cast<long>(n.back())))) {
			// A wait says nothing of the values.
		} else {
			fault("not a line the collector prints in this run", line);
		}
	}
	if (t.opened > 0 &&
	    static_cast<long>(t.opened) - 1 > t.write_failures + t.open_failures)
		add_fault(&t.faults,
		          "the device opened " + std::to_string(t.opened) +
		              " times after " + std::to_string(t.write_failures) +
		              " failed writes and " + std::to_string(t.open_failures) +
		              " failed opens");
	if (t.write_failures > static_cast<long>(t.opened))
		add_fault(&t.faults, std::to_string(t.write_failures) +
		                         " failed writes on a device opened " +
		                         std::to_string(t.opened) + " times");
	return t;
}

ledger balance(const std::vector<std::vector<generation>> &sources,
               const transcript &t, const std::vector<e2e::device_write> &log,
               const std::vector<std::size_t> &unread)
{
	ledger l;
	l.sources.resize(sources.size());
	l.faults = t.faults;
	l.unopened = t.open_failures;

	// The packages the device got, each after the write before it.
	std::vector<std::map<int, std::string>> packages;
	std::vector<std::int64_t> previous_us;
	std::size_t eio = 0;
	for (std::size_t i = 0; i < log.size(); i++) {
		if (log[i].failed) {
			eio++;
			continue;
		}
		std::string why;
		std::optional<std::map<int, std::string>> pairs =
		    read_package(log[i], sources.size(), &why);
		if (!pairs) {
			std::string fault = "package " + std::to_string(i) + " \"";
			fault += shown(log[i].text);
			fault += "\" is malformed: ";
			fault += why;
			add_fault(&l.faults, fault);
			pairs.emplace();
		}
		const std::size_t p = packages.size();
		if (p < t.wrote.size() && t.wrote[p] != log[i].count)
			add_fault(&l.faults, "package " + std::to_string(p) +
			                         ": the collector reported " +
			                         std::to_string(t.wrote[p]) +
			                         " bytes, the device got " +
			                         std::to_string(log[i].count));
		packages.push_back(std::move(*pairs));
		previous_us.push_back(i > 0 ? log[i - 1].time_us : -1);
	}
	l.packages = packages.size();
	l.refused = eio;
	if (t.wrote.size() > packages.size())
		add_fault(&l.faults, std::to_string(t.wrote.size() - packages.size()) +
		                         " packages the collector wrote the device did "
		                         "not record");
	else if (t.wrote.size() < packages.size())
		add_fault(&l.faults, std::to_string(packages.size() - t.wrote.size()) +
		                         " writes the device recorded belong to no "
		                         "package the collector reported");
	if (static_cast<long>(eio) > t.write_failures)
		add_fault(&l.faults, std::to_string(eio) +
		                         " writes the device failed, of which the "
		                         "collector reported " +
		                         std::to_string(t.write_failures));

	for (std::size_t k = 0; k < sources.size(); k++) {
		const int source = static_cast<int>(k);
		source_walk w = make_walk(sources[k], k < unread.size() ? unread[k] : 0,
		                          source, &l.faults);
		std::vector<delivery> done;
		if (!w.lost)
			done =
			    walk_deliveries(&w, source, packages, previous_us, &l.faults);
		if (!w.lost)
			decide_tails(&w, source, done,
			             k < t.reopened.size() ? t.reopened[k]
			                                   : std::vector<std::size_t>{},
			             &l.faults);
		source_ledger &s = l.sources[k];
		s.dropped = k < t.dropped.size() ? t.dropped[k] : 0;
		s.left_out = k < t.left_out.size() ? t.left_out[k] : 0;
		close_books(w, done, source, &s, &l.faults);
	}
	return l;
}

} // namespace soak
