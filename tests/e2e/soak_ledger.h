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

enum class outcome { delivered, refused, unopened };

// One collection cycle as the collector's output tells it.
struct cycle {
	std::vector<int> reopened;  // sources whose writer was found gone
	std::map<int, int> dropped; // source -> older values passed over
	std::vector<int> left_out;  // sources whose value did not fit
	bool opened = false;        // the device opened again first
	outcome result = outcome::delivered;
	std::string error;     // the report of a failed write or open
	std::size_t wrote = 0; // bytes, when delivered
};

// The complete cycles of the collector's output (standard error joined to
// standard output), and the lines that fit no cycle.
struct transcript {
	std::vector<cycle> cycles;
	std::vector<std::string> faults;
};

transcript parse_output(std::string_view out,
                        const std::vector<std::string> &fifos);

// Per source, counts of whole messages (all their writes returned) by what
// became of them, and of messages a kill tore.
struct source_ledger {
	std::size_t written = 0;
	std::size_t delivered = 0;
	std::size_t dropped = 0;
	std::size_t refused = 0;     // in a package the device failed
	std::size_t unwritten = 0;   // in a package not written: no device
	std::size_t left_out = 0;    // reported as not fitting the package
	std::size_t remaining = 0;   // never taken by the collector
	std::size_t torn = 0;        // begun, not all of it written, by a kill
	std::size_t torn_alone = 0;  // taken as a value of its own
	std::size_t torn_joined = 0; // taken joined with the next writer's first
	std::size_t kills = 0;
	std::size_t writers = 0;
	std::size_t marker_written = 0; // whole messages of the end marker
	std::size_t marker_taken = 0;
	std::size_t marker_delivered = 0;
};

struct ledger {
	std::vector<source_ledger> sources;
	std::size_t packages = 0; // delivered
	std::size_t refused = 0;  // failed by the device
	std::size_t unopened = 0; // cycles whose device open failed
	std::vector<std::string> faults;
};

// Walks every source's stream through the cycles, checking each delivered
// package against it, and counts what became of every message.
//
// Which values a package carried that the device refused, or that was not
// written because the device could not be opened, nobody saw; they follow
// from the counts.  A source's stream is its writers' bytes end to end, as
// the FIFO carries them, framed as the collector frames them.  Every cycle
// takes from it, per source, its reported "dropped" count of older values
// and then its value, in stream order; a cycle that reported the source's
// writer gone took only the bytes it held, the start of a message torn by a
// kill, or nothing.  A message torn by a kill and followed by the next
// writer's bytes without that report is one value with them.  So walking
// each stream cycle by cycle gives every cycle's values, seen or not, and
// each delivered package must show exactly the values the walk reached.
ledger balance(const std::vector<std::vector<generation>> &sources,
               const transcript &t, const std::vector<e2e::device_write> &log);

} // namespace soak
