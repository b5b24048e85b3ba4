// The shared registry's change log as Redis hands it over: any bytes, cut into members at each
// NUL. A member that reads must read back the same from its canonical form; whatever the members,
// a copy of the registry applies them without fault, and stays at a version it read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "registry/redis/change_log.hpp"
#include "registry/redis/registry_mirror.hpp"

namespace {

using relay::ChangeLogEntry;
using relay::RegistryChange;

std::string canonical(const ChangeLogEntry& entry) {
  std::string out = std::to_string(entry.version) + " ";
  if (entry.readAgain) return out + "*";
  for (const RegistryChange& c : entry.changes) {
    if (c.kind == RegistryChange::Kind::removed) {
      out += "d";
    } else {
      out += c.kind == RegistryChange::Kind::added ? "a" : "r";
      out += std::to_string(c.stamped.time_since_epoch().count()) + ":";
    }
    out += std::to_string(c.url.size()) + ":";
    out += c.url;
  }
  return out;
}

bool same(const ChangeLogEntry& a, const ChangeLogEntry& b) {
  if (a.version != b.version || a.readAgain != b.readAgain ||
      a.changes.size() != b.changes.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.changes.size(); ++i) {
    const RegistryChange& x = a.changes[i];
    const RegistryChange& y = b.changes[i];
    if (x.kind != y.kind || x.url != y.url ||
        (x.kind != RegistryChange::Kind::removed && x.stamped != y.stamped)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> members;
  std::uint64_t highest = 0;
  for (std::size_t at = 0; at <= input.size();) {
    const std::size_t end = std::min(input.find('\0', at), input.size());
    const std::string_view member = input.substr(at, end - at);
    members.emplace_back(member);
    at = end + 1;
    const auto entry = relay::parseChangeLogEntry(member);
    if (!entry) continue;
    for (const RegistryChange& c : entry->changes) {
      if (c.url.data() < member.data() ||
          c.url.data() + c.url.size() > member.data() + member.size()) {
        std::abort();  // a URL outside its member
      }
    }
    const std::string again = canonical(*entry);
    const auto reread = relay::parseChangeLogEntry(again);
    if (!reread || !same(*entry, *reread)) std::abort();
    if (entry->version > highest) highest = entry->version;
  }

  relay::RegistryMirror mirror;
  mirror.install(std::make_shared<relay::ReceiverStore>(5), "e", 0);
  const relay::RegistryMirror::Changes changes{highest, 0, 0, members};
  std::size_t next = 0;
  relay::RegistryMirror::Applied applied;
  while ((applied = mirror.apply(changes, next, 3)) == relay::RegistryMirror::Applied::more) {
  }
  if (applied == relay::RegistryMirror::Applied::done &&
      (mirror.version() != highest || mirror.store()->size() != 0)) {
    std::abort();  // done only at the version read, with as many entries as the sets had
  }
  return 0;
}
