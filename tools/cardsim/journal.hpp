// Every exchange of the simulated card, numbered and timed, kept in memory and optionally
// appended to a file of JSON lines that other processes (tests) can read while the card runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/cardsim/bytes.hpp"

namespace og::cardsim {

struct JournalEntry {
  uint64_t seq = 0;
  std::string time;   // UTC, ISO 8601 with milliseconds
  std::string event;  // empty for an APDU exchange; else "power_on", "power_off", "reset", "inserted", "removed"
  Bytes command;
  Bytes response;     // data || SW1 SW2; empty when the card dropped the connection instead
  Bytes aid;          // the applet selected when the command ran (empty: none)
  Bytes oid;          // the object selected inside that applet (a container), if any
};

class Journal {
 public:
  // Appends from now on to `path` (created if missing), one JSON object per line:
  // {"seq":1,"time":"...","command":"00A4...","response":"9000","aid":"A000...","oid":"02FD"} or {"seq":2,"time":"...","event":"reset"}.
  void set_file(const std::filesystem::path& path);
  void record(ByteView command, ByteView response, ByteView aid = {}, ByteView oid = {});
  void record_event(const std::string& event);
  const std::vector<JournalEntry>& entries() const { return entries_; }
  void clear() { entries_.clear(); }

 private:
  void add(JournalEntry entry);
  std::vector<JournalEntry> entries_;
  uint64_t next_seq_ = 1;
  std::ofstream file_;
};

// Reads a journal file written by Journal; lines that do not parse are skipped.
std::vector<JournalEntry> read_journal_file(const std::filesystem::path& path);

}  // namespace og::cardsim
