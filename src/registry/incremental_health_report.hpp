// The health report kept up to date as the registry changes, instead of built again whole after
// every change: with many receivers a whole build costs milliseconds, and every registration is a
// change.
//
// The entries' text is kept in chunks of about `chunkBytes`, each an immutable shared text of
// consecutive entries in registry order. The registry tells the report of every change as it
// makes it: an entry appended at the end, an entry's time refreshed in place, an entry about to
// be removed. A change only marks the chunk that holds the entry; `body()` then builds again the
// chunks marked (an append touches only the last one), drops emptied chunks, joins neighbours
// that removals left small, and gives the report as the pieces head, chunks, tail. Its text is
// byte for byte the report built whole (health_report.hpp) for the registry at that moment.
// `buildSome` does the same building a few chunks at a time, for a caller that waits between calls.
// Between two changes `body()` gives the same pieces again; a body given out stays valid and
// unchanged whatever happens to the registry afterwards.
//
// The registry keeps its receivers as ReportedReceiver at addresses that stay put until removal;
// the report keeps pointers to them and writes their `place`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "core/timestamp.hpp"
#include "core/utc_stamp_writer.hpp"
#include "http/shared_body.hpp"

namespace relay {

struct ReportedReceiver;

// About 1,000 entries of a typical URL: building one again costs tens of microseconds, and a
// report of 100,000 receivers is about 100 pieces.
inline constexpr std::size_t kHealthReportChunkBytes = 64 * 1024;

class IncrementalHealthReport {
 public:
  struct Chunk;
  // Where an entry's text is kept; only the report reads or writes it.
  struct Place {
    Chunk* chunk = nullptr;
    std::size_t slot = 0;
  };

  explicit IncrementalHealthReport(std::int64_t staleAfterMinutes,
                                   std::size_t chunkBytes = kHealthReportChunkBytes);
  ~IncrementalHealthReport();
  IncrementalHealthReport(const IncrementalHealthReport&) = delete;
  IncrementalHealthReport& operator=(const IncrementalHealthReport&) = delete;

  // `receiver` is now the last entry of the registry.
  void appended(const ReportedReceiver& receiver);
  // `receiver`'s time changed; it keeps its place.
  void refreshed(const ReportedReceiver& receiver);
  // `receiver` leaves the registry once this returns; the report no longer reads it.
  void removing(const ReportedReceiver& receiver);

  // Builds again at most `chunks` changed chunks; true when none is left to build. A caller that
  // waits between calls keeps each step short; the registry may change in between.
  bool buildSome(std::size_t chunks);
  SharedBody body();
  // The number of chunks after the last `body()`: how the text is cut, for tests.
  std::size_t chunkCount() const { return chunks_.size(); }

 private:
  void rebuild(Chunk& chunk);

  std::shared_ptr<const std::string> head_;
  std::shared_ptr<const std::string> tail_;
  std::size_t chunkBytes_;
  std::list<Chunk> chunks_;
  UtcStampWriter stamps_;
  SharedBody body_;  // the report as of the last change, once asked for
};

struct ReportedReceiver {
  std::string url;
  WallTime stamped;
  mutable IncrementalHealthReport::Place place;
};

}  // namespace relay
