// The front's open connections: which to close when descriptors run short, and how many each
// source holds.
//
// A connection is in one of three states: waiting for its first request, busy with a request
// (from its head read to its answer written), or idle between two requests of a kept-alive
// connection. Only connections that wait are ever closed to make room: first the idle ones, the
// one idle the longest first, then those still waiting for their first request, the one that has
// waited the longest first. A busy connection is never chosen. HTTP lets a server close an idle
// kept-alive connection at any time; a client that opened a connection and sent nothing has no
// request to lose.
//
// A connection enters with its closer, which closes its socket at once (its descriptor is free
// when the closer returns); its session holds the Place it gets, which leaves the table when it
// goes. A closed connection leaves the table before its closer runs.
//
// The table belongs to the one event loop: no locks. `connectionRoom` is how many connections a
// descriptor limit leaves room for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace relay {

// The connections that `descriptorLimit` leaves room for once `reserved` descriptors are kept for
// everything else (deliveries, the listening sockets, the registry, the log): at most half of the
// limit is kept.
std::size_t connectionRoom(std::size_t descriptorLimit, std::size_t reserved);

class ConnectionTable {
 public:
  enum class State { kAwaitingFirst, kBusy, kIdle };
  using Closer = std::function<void()>;

  // A connection's place in the table; leaves the table when it goes. Movable, not copyable.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    ~Place();

    // Moves the connection to `state`, at the back of that state's queue. Does nothing for an
    // empty place or a connection that was closed.
    void set(State state);

   private:
    friend class ConnectionTable;
    Place(ConnectionTable* table, std::uint64_t id) : table_(table), id_(id) {}
    ConnectionTable* table_ = nullptr;
    std::uint64_t id_ = 0;
  };

  ConnectionTable() = default;
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // A new connection, waiting for its first request. An empty `source` is counted in no source.
  [[nodiscard]] Place enter(std::string source, Closer close);

  std::size_t size() const { return places_.size(); }
  // The open connections of `source`.
  std::size_t from(std::string_view source) const;

  // Closes the connection chosen first (see above) and gives true; false when every connection
  // is busy.
  bool closeOne();

 private:
  struct Entry {
    std::uint64_t id;
    std::string source;
    Closer close;
  };
  using Queue = std::list<Entry>;
  struct Where {
    State state;
    Queue::iterator entry;
  };

  Queue& queue(State state);
  void leave(std::uint64_t id);
  void forget(Queue& queue, Queue::iterator entry);

  Queue awaitingFirst_;
  Queue busy_;
  Queue idle_;
  std::unordered_map<std::uint64_t, Where> places_;
  std::unordered_map<std::string, std::size_t> perSource_;
  std::uint64_t nextId_ = 1;
};

}  // namespace relay
