// The soak's accounting: what the producers wrote, what the collector reported
// cycle by cycle and what reached the device, balanced against each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "device_log.h"

namespace soak {

// A message a producer began: its bytes, its end included, and how many of
// them are in the pipe.
struct sent {
	std::uint32_t seq;
	std::string bytes;
	std::size_t written;
	std::int64_t returned_us; // when its last write returned, else -1
};

// One producer's run on a source.  Producers of a source follow one another,
// each writing at least one whole message.  The last one of each source
// marks the end: the run ends once the device has its values, so some of
// them may be left in the pipe or held by the collector.
struct generation {
	std::vector<sent> messages;
	bool killed = false;
	bool end_marker = false;
};

// What the collector's output (standard error joined to standard output)
// tells: the packages it wrote, when it found each source's writer gone,
// the totals of its reports, and the lines that fit no run of it.
struct transcript {
	std::vector<std::size_t> wrote; // bytes of each package written
	// Per source, for each time its writer was found gone: how many
	// packages had been written before.
	std::vector<std::vector<std::size_t>> reopened;
	std::vector<long> dropped;  // per source, every dropped line's count
	std::vector<long> left_out; // per source, at once and in summaries
	long write_failures = 0;    // at once and in summaries
	long open_failures = 0;
	std::size_t opened = 0; // the device opened
	std::vector<std::string> faults;
};

transcript parse_output(std::string_view out,
                        const std::vector<std::string> &fifos);

// Per source, what became of the values the collector framed from its
// stream, and of the messages that make them.
struct source_ledger {
	std::size_t written = 0;   // whole messages before the end marker
	std::size_t read = 0;      // values framed from what the collector read
	std::size_t delivered = 0; // values the device got
	std::size_t passed = 0;    // values read and not delivered
	long dropped = 0;          // as the collector reported them
	long left_out = 0;
	std::size_t remaining = 0;   // whole messages never read
	std::size_t torn = 0;        // begun, not all of it written, by a kill
	std::size_t torn_alone = 0;  // taken as a value of its own
	std::size_t torn_joined = 0; // taken joined with the next writer's first
	std::size_t torn_unsure = 0; // either, passed over in a busy stretch
	std::size_t kills = 0;
	std::size_t writers = 0;
	std::size_t marker_written = 0; // whole messages of the end marker
	std::size_t marker_delivered = 0;
};

struct ledger {
	std::vector<source_ledger> sources;
	std::size_t packages = 0; // delivered
	std::size_t refused = 0;  // writes the device failed
	long unopened = 0;        // cycles whose device open failed
	std::vector<std::string> faults;
};

// Walks every source's stream by the values the device got, and balances
// what the collector read against them and its reports.
//
// A source's stream is its writers' bytes end to end, as the FIFO carries
// them, framed as the collector frames them; unread is, per source, how many
// bytes of its end were still in the FIFO when the collector stopped (none
// when empty).  Each message is numbered, so each delivered value tells where
// in the stream the collector was: the values between two delivered ones
// were read and passed over (dropped as older, in a package that never
// reached the device, taken at the stop, or left out), and their sum must be
// what the "dropped" and "left out" lines count.  A message torn by a kill
// is a value of its own when the collector found its writer gone before the
// next writer came, and one with the next writer's first message otherwise:
// the delivered values tell which, or else the times the collector reported
// the writer gone between them; where neither does, it may be either.
ledger balance(const std::vector<std::vector<generation>> &sources,
               const transcript &t, const std::vector<e2e::device_write> &log,
               const std::vector<std::size_t> &unread = {});

} // namespace soak
