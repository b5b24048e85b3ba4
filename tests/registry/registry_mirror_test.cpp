// The change log's members, and the relay's copy of the shared registry brought up to date by
// them: every change applied in order, and every way the changes fail to bring the copy to the
// version read refused, so that the caller reads the whole registry instead.
#include "registry/redis/registry_mirror.hpp"

#include <gtest/gtest.h>

#include "registry/redis/change_log.hpp"

namespace relay {
namespace {

using std::chrono::microseconds;
using Kind = RegistryChange::Kind;

WallTime stampAt(std::int64_t micros) {
  return WallTime{microseconds{micros}};
}

TEST(ChangeLogEntry, ReadsEachFormAndRefusesAnyOther) {
  const struct {
    const char* member;
    bool valid;
    std::uint64_t version;
    bool readAgain;
    std::vector<std::tuple<Kind, std::string, std::int64_t>> changes;
  } cases[] = {
      {"7 a1700000000000000:11:http://a:1/",
       true,
       7,
       false,
       {{Kind::added, "http://a:1/", 1700000000000000}}},
      {"8 r-5:3:x y", true, 8, false, {{Kind::refreshed, "x y", -5}}},
      // A URL may hold any byte, digits and the separators among them: its length delimits it.
      {"9 d4:a:1dd3:b\nc",
       true,
       9,
       false,
       {{Kind::removed, "a:1d", 0}, {Kind::removed, "b\nc", 0}}},
      {"1765000000000001 *", true, 1765000000000001, true, {}},
      {"", false, 0, false, {}},
      {"7", false, 0, false, {}},
      {"7 ", false, 0, false, {}},         // a version without a change
      {"x a1:1:u", false, 0, false, {}},   // no version
      {"7 a1:5:u", false, 0, false, {}},   // a length beyond the member
      {"7 a:1:u", false, 0, false, {}},    // no stamp
      {"7 a1:1:ux", false, 0, false, {}},  // bytes after the last change
      {"7 q1:u", false, 0, false, {}},     // an unknown change
      {"7 d1u", false, 0, false, {}},      // no separator after the length
      {"-7 d1:u", false, 0, false, {}},    // a negative version
      {"7 * d1:u", false, 0, false, {}},   // `*` is alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    const auto entry = parseChangeLogEntry(c.member);
    ASSERT_EQ(entry.has_value(), c.valid);
    if (!entry) continue;
    EXPECT_EQ(entry->version, c.version);
    EXPECT_EQ(entry->readAgain, c.readAgain);
    ASSERT_EQ(entry->changes.size(), c.changes.size());
    for (std::size_t i = 0; i < c.changes.size(); ++i) {
      const auto& [kind, url, stamp] = c.changes[i];
      EXPECT_EQ(entry->changes[i].kind, kind);
      EXPECT_EQ(entry->changes[i].url, url);
      if (kind != Kind::removed) {
        EXPECT_EQ(entry->changes[i].stamped, stampAt(stamp));
      }
    }
  }
}

std::vector<std::pair<std::string, WallTime>> entriesOf(const RegistryMirror& mirror) {
  std::vector<std::pair<std::string, WallTime>> out;
  mirror.store()->forEach([&](const std::string& url, WallTime t) { out.emplace_back(url, t); });
  return out;
}

std::shared_ptr<ReceiverStore> storeOf(
    const std::vector<std::pair<std::string, WallTime>>& entries) {
  auto store = std::make_shared<ReceiverStore>(5);
  for (const auto& [url, stamped] : entries) store->put(url, stamped);
  return store;
}

// A copy at version 10 of the registry "e1": http://a:1/ then http://b:1/.
RegistryMirror copyAtTen() {
  RegistryMirror mirror;
  mirror.install(storeOf({{"http://a:1/", stampAt(100)}, {"http://b:1/", stampAt(200)}}), "e1", 10);
  return mirror;
}

using Applied = RegistryMirror::Applied;

// Applies every slice of `members`, read at `version` with both sets holding `entries`.
Applied applyAll(RegistryMirror& mirror, std::uint64_t version, std::size_t entries,
                 std::vector<std::string> members) {
  const RegistryMirror::Changes changes{version, entries, entries, std::move(members)};
  std::size_t next = 0;
  Applied applied;
  while ((applied = mirror.apply(changes, next)) == Applied::more) {
  }
  return applied;
}

TEST(RegistryMirror, AppliesTheChangesUpToTheVersionReadOrRefuses) {
  using Entries = std::vector<std::pair<std::string, WallTime>>;
  const Entries unchanged = {{"http://a:1/", stampAt(100)}, {"http://b:1/", stampAt(200)}};
  const struct {
    const char* name;
    std::uint64_t version;  // as read beside the changes
    std::size_t entries;    // in both sets then
    std::vector<std::string> members;
    bool applied;
    Entries after;  // when applied
  } cases[] = {
      {"nothing changed", 10, 2, {}, true, unchanged},
      {"an addition, a refresh, a removal",
       13,
       2,
       {"11 a300:11:http://c:1/", "12 r400:11:http://a:1/", "13 d11:http://b:1/"},
       true,
       {{"http://a:1/", stampAt(400)}, {"http://c:1/", stampAt(300)}}},
      {"a removal of a URL the copy does not hold (it had no stamp)",
       11,
       1,
       {"11 d11:http://z:1/d11:http://b:1/"},
       true,
       {{"http://a:1/", stampAt(100)}}},
      {"changes the copy already has are skipped",
       11,
       3,
       {"9 d11:http://a:1/", "10 d11:http://a:1/", "11 a300:11:http://c:1/"},
       true,
       {{"http://a:1/", stampAt(100)},
        {"http://b:1/", stampAt(200)},
        {"http://c:1/", stampAt(300)}}},
      // Another read brought the copy further; that read checked the sizes at its version.
      {"a version read below the copy's", 9, 5, {}, true, unchanged},
      {"the first change after the copy is missing (the log was cut)",
       12,
       1,
       {"12 d11:http://a:1/"},
       false,
       {}},
      {"a version in the middle is missing (a relay that writes no log)",
       13,
       0,
       {"11 d11:http://a:1/", "13 d11:http://b:1/"},
       false,
       {}},
      {"the last changes are missing", 12, 1, {"11 d11:http://a:1/"}, false, {}},
      {"too many changes to write", 11, 2, {"11 *"}, false, {}},
      {"a new URL the copy already holds", 11, 2, {"11 a300:11:http://a:1/"}, false, {}},
      {"a refresh of a URL the copy does not hold", 11, 3, {"11 r300:11:http://c:1/"}, false, {}},
      {"a member in no known form", 11, 2, {"11 ?"}, false, {}},
      // A key lost without a change: entries without a stamp, or stamps without an entry.
      {"sets that hold other entries than the copy", 10, 3, {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryMirror mirror = copyAtTen();
    EXPECT_EQ(applyAll(mirror, c.version, c.entries, c.members),
              c.applied ? Applied::done : Applied::refused);
    EXPECT_EQ(mirror.holds("e1"), c.applied);
    if (c.applied) {
      EXPECT_EQ(entriesOf(mirror), c.after);
      EXPECT_EQ(mirror.version(), std::max<std::uint64_t>(c.version, 10));
      EXPECT_FALSE(mirror.holds("e2"));  // a copy of one registry only
    }
    // Once refused, nothing more is applied until the copy is made again.
    EXPECT_EQ(applyAll(mirror, mirror.version(), mirror.store()->size(), {}),
              c.applied ? Applied::done : Applied::refused);
  }
}

// Many changes go a slice at a time; between two slices the copy is the registry at its version
// and another read may bring it further, whose members the first read then skips.
TEST(RegistryMirror, AppliesManyChangesASliceAtATime) {
  RegistryMirror mirror = copyAtTen();
  RegistryMirror::Changes changes{16, 2, 2, {}};
  for (int v = 11; v <= 16; ++v) {
    changes.members.push_back(std::to_string(v) + " r" + std::to_string(v) + ":11:http://a:1/");
  }
  std::size_t next = 0;
  EXPECT_EQ(mirror.apply(changes, next, 4), Applied::more);
  EXPECT_EQ(next, 4u);
  EXPECT_EQ(mirror.version(), 14u);
  EXPECT_TRUE(mirror.holds("e1"));
  EXPECT_EQ(entriesOf(mirror)[0].second, stampAt(14));

  // Another read, made when the copy was at 14, brings it to 17.
  RegistryMirror::Changes later{17, 3, 3, {changes.members[4], changes.members[5]}};
  later.members.push_back("17 a17:11:http://c:1/");
  std::size_t laterNext = 0;
  EXPECT_EQ(mirror.apply(later, laterNext, 4), Applied::done);
  EXPECT_EQ(mirror.version(), 17u);

  EXPECT_EQ(mirror.apply(changes, next, 4), Applied::done);  // 15 and 16 are in the copy
  EXPECT_EQ(mirror.version(), 17u);
  EXPECT_EQ(entriesOf(mirror).size(), 3u);

  // A slice counts changes, and ends after the member that reaches it: no member is split.
  RegistryMirror removing = copyAtTen();
  const RegistryMirror::Changes removals{
      12, 1, 1, {"11 d11:http://a:1/d11:http://b:1/", "12 a5:11:http://c:1/"}};
  std::size_t at = 0;
  EXPECT_EQ(removing.apply(removals, at, 1), Applied::more);
  EXPECT_EQ(at, 1u);
  EXPECT_EQ(removing.store()->size(), 0u);
  EXPECT_EQ(removing.apply(removals, at, 1), Applied::done);
  EXPECT_EQ(removing.store()->size(), 1u);
}

// A member that does not fit leaves the copy as it was before it, not half changed.
TEST(RegistryMirror, AMemberThatDoesNotFitChangesNothing) {
  RegistryMirror mirror = copyAtTen();
  EXPECT_EQ(applyAll(mirror, 11, 2, {"11 d11:http://b:1/a5:11:http://a:1/"}), Applied::refused);
  EXPECT_EQ(entriesOf(mirror).size(), 2u);
}

// A whole read's copy is taken unless the one held is of the same registry and as new or newer
// (another read brought it there while this one was read); without its epoch or version known, it
// serves the read that made it, and the next read is a whole one.
TEST(RegistryMirror, TakesAWholeReadsCopyUnlessItHoldsANewerOne) {
  const struct {
    const char* name;
    const char* epoch;
    std::optional<std::uint64_t> version;
    bool taken;
    bool held;
  } cases[] = {
      {"a later version", "e1", 11, true, true},
      {"the same version", "e1", 10, false, true},
      {"an earlier version", "e1", 9, false, true},
      {"another registry, an earlier version", "e2", 9, true, true},
      {"no epoch", "", 11, true, false},
      {"no version", "e1", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryMirror mirror = copyAtTen();
    const auto store = storeOf({{"http://c:1/", stampAt(1)}});
    mirror.install(store, c.epoch, c.version);
    EXPECT_EQ(mirror.store() == store, c.taken);
    EXPECT_EQ(mirror.holds(c.epoch), c.held);
    EXPECT_EQ(applyAll(mirror, c.version.value_or(0), mirror.store()->size(), {}),
              c.held ? Applied::done : Applied::refused);
  }
}

TEST(RegistryMirror, VersionsAreWholeDecimalNumbers) {
  EXPECT_EQ(versionOf("1765000000000001"), 1765000000000001u);
  EXPECT_EQ(versionOf("0"), 0u);
  for (const char* text : {"", "-1", "1.5", "12x", " 1", "99999999999999999999"}) {
    EXPECT_EQ(versionOf(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace relay
