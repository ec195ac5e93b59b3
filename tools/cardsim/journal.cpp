/*
 * Records card exchanges and events as numbered, timestamped entries in memory. When a file is
 * set, each entry is also appended as one JSON line and flushed at once, so another process can
 * follow it. read_journal_file reads such a file back.
 */
#include "tools/cardsim/journal.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

namespace og::cardsim {

namespace {
std::string now_text() {
  const auto now = std::chrono::system_clock::now();
  // Milliseconds within the current second; e.g. an epoch time ending in 1234567 ms gives 567,
  // printed zero-padded after the seconds.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(now)), ms);
}
}  // namespace

void Journal::set_file(const std::filesystem::path& path) {
  file_.close();
  // Append mode keeps lines from earlier runs, and next_seq_ is not reset, so numbering continues
  // from this journal's own count.
  file_.open(path, std::ios::app);
}

void Journal::record(ByteView command, ByteView response, ByteView aid, ByteView oid) {
  add(JournalEntry{0, {}, {}, Bytes(command.begin(), command.end()), Bytes(response.begin(), response.end()),
                   Bytes(aid.begin(), aid.end()), Bytes(oid.begin(), oid.end())});
}

void Journal::record_event(const std::string& event) { add(JournalEntry{0, {}, event, {}, {}, {}, {}}); }

void Journal::add(JournalEntry entry) {
  // seq and time are assigned here, so whatever a caller put in those fields is overwritten;
  // numbers start at 1.
  entry.seq = next_seq_++;
  entry.time = now_text();
  if (file_.is_open()) {
    nlohmann::json line{{"seq", entry.seq}, {"time", entry.time}};
    // An empty event marks an APDU exchange: command and response are always written, even when
    // empty, while aid and oid are written only when non-empty.
    if (entry.event.empty()) {
      line["command"] = to_hex(entry.command);
      line["response"] = to_hex(entry.response);
      if (!entry.aid.empty()) line["aid"] = to_hex(entry.aid);
      if (!entry.oid.empty()) line["oid"] = to_hex(entry.oid);
    } else {
      line["event"] = entry.event;
    }
    file_ << line.dump() << '\n';
    // Flushing after every line lets a reader see each entry as soon as it is recorded.
    file_.flush();
  }
  entries_.push_back(std::move(entry));
}

std::vector<JournalEntry> read_journal_file(const std::filesystem::path& path) {
  std::vector<JournalEntry> out;
  std::ifstream in(path);
  std::string text;
  while (std::getline(in, text)) {
    // Parsing without exceptions returns a discarded value for a malformed or partly written line,
    // so it is skipped instead of ending the read.
    const auto line = nlohmann::json::parse(text, nullptr, false);
    if (line.is_discarded() || !line.is_object()) continue;
    JournalEntry e;
    e.seq = line.value("seq", uint64_t{0});
    e.time = line.value("time", std::string{});
    e.event = line.value("event", std::string{});
    // A missing field or bad hex becomes an empty value rather than an error.
    e.command = from_hex(line.value("command", std::string{})).value_or(Bytes{});
    e.response = from_hex(line.value("response", std::string{})).value_or(Bytes{});
    e.aid = from_hex(line.value("aid", std::string{})).value_or(Bytes{});
    e.oid = from_hex(line.value("oid", std::string{})).value_or(Bytes{});
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace og::cardsim
