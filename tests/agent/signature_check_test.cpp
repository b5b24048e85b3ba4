// The receiver's check of signed deliveries and its memory of accepted ids.
#include "agent/signature_check.hpp"

#include <gtest/gtest.h>

#include <string>

#include "agent/replay_guard.hpp"

namespace relay {
namespace {

// ReplayGuard(300) holds each accepted id until its timestamp plus 300 s. accept(id, stamped, now)
// records a new id and reports a repeat as seen, while check only looks. Expiry follows the now
// passed to accept: at 1300, "a" (stamped 1000) is still held; at 1301 it is dropped, leaving b
// and c.
TEST(ReplayGuard, KeepsAnIdWhileACopyCouldPassTheWindowAndNoLonger) {
  ReplayGuard guard(300);
  EXPECT_EQ(guard.accept("a", 1000, 1000), ReplayGuard::Verdict::fresh);
  EXPECT_EQ(guard.accept("a", 1000, 1100), ReplayGuard::Verdict::seen);
  EXPECT_EQ(guard.check("a", 1000), ReplayGuard::Verdict::seen);
  // Kept until its timestamp + 300 s: a copy at 1300 would still pass the window.
  EXPECT_EQ(guard.accept("b", 1300, 1300), ReplayGuard::Verdict::fresh);
  EXPECT_EQ(guard.check("a", 1000), ReplayGuard::Verdict::seen);
  EXPECT_EQ(guard.accept("c", 1301, 1301), ReplayGuard::Verdict::fresh);
  // Once "c" is accepted at 1301, "a" has aged out, so the same id reads as fresh again.
  EXPECT_EQ(guard.check("a", 1000), ReplayGuard::Verdict::fresh);
  EXPECT_EQ(guard.size(), 2u);
}

// With room for three, a fourth accept evicts the entry with the lowest timestamp, not the first
// inserted. It also raises a floor: any timestamp at or below the evicted one then reports
// belowFloor, whether the id is known or not.
TEST(ReplayGuard, AFullMemoryDropsTheOldestAndRefusesWhatItCouldNoLongerTell) {
  ReplayGuard guard(300, 3);
  // The entries are inserted out of timestamp order ("c" at 101 comes after "b" at 102), so
  // eviction is shown to go by timestamp.
  for (const auto& [id, stamped] : {std::pair{"a", 100}, {"b", 102}, {"c", 101}}) {
    ASSERT_EQ(guard.accept(id, stamped, 102), ReplayGuard::Verdict::fresh);
  }
  // A fourth drops "a" (the oldest, 100): from then on nothing stamped 100 or earlier passes,
  // since it could be a copy of "a".
  EXPECT_EQ(guard.accept("d", 103, 103), ReplayGuard::Verdict::fresh);
  EXPECT_EQ(guard.size(), 3u);
  EXPECT_EQ(guard.check("a", 100), ReplayGuard::Verdict::belowFloor);
  EXPECT_EQ(guard.check("x", 99), ReplayGuard::Verdict::belowFloor);
  // "c" at 101 sits above the floor of 100 and is still held, so it reads as seen, while an
  // unknown id at 101 is fresh.
  EXPECT_EQ(guard.check("c", 101), ReplayGuard::Verdict::seen);
  EXPECT_EQ(guard.check("x", 101), ReplayGuard::Verdict::fresh);
  // A delivery as old as the one it would push out is refused, not kept by dropping its twin.
  EXPECT_EQ(guard.accept("e", 101, 103), ReplayGuard::Verdict::belowFloor);
  // The refused accept still evicted "c", the oldest at 101, and raised the floor to 101. So "c"
  // now reads belowFloor, and only "b" and "d" remain.
  EXPECT_EQ(guard.check("c", 101), ReplayGuard::Verdict::belowFloor);
  EXPECT_EQ(guard.size(), 2u);
}

// One fixed secret, in the form SigningSecrets::parse reads, is used both to sign and to check.
constexpr const char* kSecret = "whgxl_GkQU2h4JPWokZwrDPK2CPUAMx9UaZoTo";
// A fixed current time in seconds, so the window edges in the cases below are exact.
constexpr std::int64_t kNow = 1'766'000'000;
constexpr std::string_view kBody = R"({"title":"T","body":"B"})";

// Signs the id, timestamp and body, which are the three things checkBody verifies, so changing any
// header after signing breaks the match.
Headers signedHeaders(const std::string& id, std::int64_t stamped, std::string_view body = kBody,
                      const char* secret = kSecret) {
  Headers headers;
  headers.add("webhook-id", id);
  headers.add("webhook-timestamp", std::to_string(stamped));
  headers.add("webhook-signature",
              WebhookSigner(SigningSecrets::parse(secret)).signature(id, stamped, body));
  return headers;
}

// "accepted", or the refusal's detail, of a delivery through both steps.
std::string verdict(SignatureCheck& check, const Headers& headers, std::string_view body = kBody,
                    std::int64_t now = kNow) {
  // checkHead looks at the headers alone; only a SignedHead from it may go on to checkBody. The
  // "head:" or "body:" prefix records which step refused.
  auto head = check.checkHead(headers, now);
  if (auto* refusal = std::get_if<SignatureRefusal>(&head)) {
    return "head: " + std::string(refusalDetail(*refusal));
  }
  if (auto refusal = check.checkBody(std::get<SignedHead>(head), body, now)) {
    return "body: " + std::string(refusalDetail(*refusal));
  }
  return "accepted";
}

// Copies every field except the named one, keeping the others in order.
Headers without(Headers headers, std::string_view name) {
  Headers kept;
  for (const auto& [field, value] : headers.fields()) {
    if (field != name) kept.add(field, value);
  }
  return kept;
}

// Takes the headers by value, so the shared good set stays unchanged across cases.
Headers with(Headers headers, std::string_view name, std::string value) {
  headers.set(name, std::move(value));
  return headers;
}

// The window is ±300 s inclusive. Malformed ids or timestamps, such as a space, more than 256
// characters, a sign, a leading zero or 16 digits, are refused as missingHeaders, while a 13-digit
// millisecond timestamp parses but falls outside the window. A changed body, secret, id or
// timestamp passes the head and is only refused at the body step.
TEST(SignatureCheck, WhatIsRefusedAndAtWhichStep) {
  const std::string missing =
      "head: " + std::string(refusalDetail(SignatureRefusal::missingHeaders));
  const std::string window = "head: " + std::string(refusalDetail(SignatureRefusal::outsideWindow));
  const std::string bad = "body: " + std::string(refusalDetail(SignatureRefusal::badSignature));
  const Headers good = signedHeaders("msg_1", kNow);
  const std::string otherSecret = "whsec_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  const struct {
    const char* name;
    Headers headers;
    std::string_view body;
    std::string expected;
  } cases[] = {
      {"signed", good, kBody, "accepted"},
      {"at the window's far edges", signedHeaders("msg_2", kNow - 300), kBody, "accepted"},
      {"", signedHeaders("msg_3", kNow + 300), kBody, "accepted"},
      {"unsigned", Headers{}, kBody, missing},
      {"no id", without(good, "webhook-id"), kBody, missing},
      {"no timestamp", without(good, "webhook-timestamp"), kBody, missing},
      {"no signature", without(good, "webhook-signature"), kBody, missing},
      {"empty signature", with(good, "webhook-signature", ""), kBody, missing},
      {"id with a space", with(good, "webhook-id", "msg 1"), kBody, missing},
      {"id too long", with(good, "webhook-id", std::string(257, 'i')), kBody, missing},
      {"timestamp with a sign", with(good, "webhook-timestamp", "+1766000000"), kBody, missing},
      {"timestamp with a leading zero", with(good, "webhook-timestamp", "01766000000"), kBody,
       missing},
      {"timestamp in milliseconds", with(good, "webhook-timestamp", "1766000000000"), kBody,
       window},
      {"timestamp of 16 digits", with(good, "webhook-timestamp", "1766000000000000"), kBody,
       missing},
      {"301 s old", signedHeaders("msg_4", kNow - 301), kBody, window},
      {"301 s ahead", signedHeaders("msg_5", kNow + 301), kBody, window},
      {"another body", signedHeaders("msg_6", kNow), R"({"title":"X","body":"B"})", bad},
      {"another secret", signedHeaders("msg_7", kNow, kBody, otherSecret.c_str()), kBody, bad},
      {"another id", with(signedHeaders("msg_8", kNow), "webhook-id", "msg_9"), kBody, bad},
      {"another timestamp", with(signedHeaders("msg_10", kNow), "webhook-timestamp", "1766000001"),
       kBody, bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new SignatureCheck per case, so an id accepted in one case cannot make another a replay.
    SignatureCheck check(SigningSecrets::parse(kSecret));
    EXPECT_EQ(verdict(check, c.headers, c.body), c.expected);
  }
}

TEST(SignatureCheck, AnIdIsTakenOnceAndARefusedOneStaysFree) {
  SignatureCheck check(SigningSecrets::parse(kSecret));
  const std::string replay = std::string(refusalDetail(SignatureRefusal::replay));
  // A forged copy of an id not yet taken does not use the id up.
  EXPECT_NE(verdict(check, signedHeaders("msg_1", kNow), "{}"), "accepted");
  EXPECT_EQ(verdict(check, signedHeaders("msg_1", kNow)), "accepted");
  // The repeat is refused at the head, before any body is read, even 200 s later while still
  // inside the window.
  EXPECT_EQ(verdict(check, signedHeaders("msg_1", kNow), kBody, kNow + 200), "head: " + replay);
  // Two copies whose heads passed before either body was read: the second is refused at its body.
  const Headers copy = signedHeaders("msg_2", kNow);
  // Both heads pass because an id is recorded only when a body is accepted. The first checkBody
  // records it, so the second copy is refused there.
  const auto first = check.checkHead(copy, kNow);
  const auto second = check.checkHead(copy, kNow);
  ASSERT_TRUE(std::holds_alternative<SignedHead>(first));
  ASSERT_TRUE(std::holds_alternative<SignedHead>(second));
  EXPECT_EQ(check.checkBody(std::get<SignedHead>(first), kBody, kNow), std::nullopt);
  EXPECT_EQ(check.checkBody(std::get<SignedHead>(second), kBody, kNow), SignatureRefusal::replay);
  // A body that took the delivery past its window is refused after all.
  const auto slow = check.checkHead(signedHeaders("msg_3", kNow), kNow);
  ASSERT_TRUE(std::holds_alternative<SignedHead>(slow));
  // checkBody checks the window again against its own now, so a body read that ends 301 s later is
  // refused.
  EXPECT_EQ(check.checkBody(std::get<SignedHead>(slow), kBody, kNow + 301),
            SignatureRefusal::outsideWindow);
}

}  // namespace
}  // namespace relay
