// The systemd journal as the reader of standard output or standard error.
//
// A service manager that connects a service's output to the journal sets JOURNAL_STREAM to
// "DEVICE:INODE" of that stream. A line that starts with "<N>" (N a syslog priority) is stored by
// the journal with that priority and without the prefix, so `journalctl -p err` finds the errors.
// The prefix is written only to a descriptor that really is that stream (its device and inode
// match): on a terminal, a file or a pipe of the caller's own, the output stays as it is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace relay {

// The syslog priorities that the relay's lines carry.
enum class Priority : int { kErr = 3, kWarning = 4, kInfo = 6 };

// Whether `journalStream`, a JOURNAL_STREAM value (two decimal numbers joined by ":"), names the
// file with this device and inode number.
bool namesStream(std::string_view journalStream, std::uint64_t device, std::uint64_t inode);

// Whether descriptor `fd` is the stream that `journalStream` names; false when it is none (null)
// or the descriptor cannot be examined.
bool isJournalStream(int fd, const char* journalStream);

// `text` with "<N>" before each of its lines.
std::string withPriorityPrefixes(std::string_view text, Priority priority);

}  // namespace relay
