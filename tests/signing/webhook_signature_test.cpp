// The signatures of deliveries against known answers of the Standard Webhooks reference library,
// key rotation, and the checks that refuse.
#include "signing/webhook_signature.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace relay {
namespace {

// Each row: a secret, a delivery's id, timestamp and body, and the webhook-signature entry that
// the npm package standardwebhooks 1.4.1 gives for them:
//   new Webhook(secret).sign(id, new Date(timestamp * 1000), body)
// (the first row is the worked example of the Standard Webhooks documentation).
struct KnownAnswer {
  const char* secret;
  const char* id;
  std::int64_t timestamp;
  std::string_view body;
  const char* signature;
};

constexpr KnownAnswer kKnownAnswers[] = {
    {"whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw", "msg_p5jXN8AQM9LWM0D4loKWxJek", 1614265330,
     R"({"test": 2432232314})", "v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE="},
    {"whsec_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "msg_empty", 0, "",
     "v1,O6AMFTN0hOsT2DGkxoJuB3l51KiPA3fYbBTa5i/Gh2E="},
    {"whsec_AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+"
     "Pw==",
     "msg_2", 1766000000, "{\"title\":\"Caf\xc3\xa9 \xe2\x98\x95\",\"body\":\"line 1\\nline 2\"}",
     "v1,o5MNAamjRx2JEOKDys0oA4VQuJGC3h373WTZBwKljHw="},
    {"whsec_//79/Pv6+fj39vX08/Lx8O/u7ezr6uno", "a.b.c", 4102444800, "{\"meta\":{}}\n",
     "v1,N9Ji7amjeEuaGBt+nmRRfuqbIqm2hjvbanX/S7CJbsM="},
};

WebhookSigner signerOf(const std::string& text) {
  return WebhookSigner(SigningSecrets::parse(text));
}

TEST(WebhookSignature, KnownAnswersOfTheReferenceLibrary) {
  for (const KnownAnswer& row : kKnownAnswers) {
    SCOPED_TRACE(row.id);
    const WebhookSigner signer = signerOf(row.secret);
    EXPECT_EQ(signer.signature(row.id, row.timestamp, row.body), row.signature);
    EXPECT_TRUE(signer.verifies(row.signature, row.id, row.timestamp, row.body));
  }
}

TEST(WebhookSignature, TwoSecretsSignTwiceAndEitherVerifies) {
  const KnownAnswer& a = kKnownAnswers[0];
  const KnownAnswer& b = kKnownAnswers[1];
  const WebhookSigner both = signerOf(std::string(a.secret) + "\n" + b.secret + "\n");
  const std::string header = both.signature(a.id, a.timestamp, a.body);
  const std::string bSignature = signerOf(b.secret).signature(a.id, a.timestamp, a.body);
  EXPECT_EQ(header, std::string(a.signature) + " " + bSignature);
  // The receiver that already has only the new secret, and the one that still has only the old.
  EXPECT_TRUE(signerOf(a.secret).verifies(header, a.id, a.timestamp, a.body));
  EXPECT_TRUE(signerOf(b.secret).verifies(header, a.id, a.timestamp, a.body));
  // A receiver with both accepts the signature of either alone.
  EXPECT_TRUE(both.verifies(bSignature, a.id, a.timestamp, a.body));
}

TEST(WebhookSignature, WhatDoesNotVerify) {
  const KnownAnswer& a = kKnownAnswers[0];
  const WebhookSigner signer = signerOf(a.secret);
  const std::string good = a.signature;
  const std::string mac = good.substr(3);
  const struct {
    const char* name;
    std::string header;
    std::string id;
    std::int64_t timestamp;
    std::string body;
  } cases[] = {
      {"another body", good, a.id, a.timestamp, std::string(a.body) + " "},
      {"another id", good, "msg_other", a.timestamp, std::string(a.body)},
      {"another timestamp", good, a.id, a.timestamp + 1, std::string(a.body)},
      {"another secret", kKnownAnswers[1].signature, a.id, a.timestamp, std::string(a.body)},
      {"no header", "", a.id, a.timestamp, std::string(a.body)},
      {"no version", mac, a.id, a.timestamp, std::string(a.body)},
      {"another version", "v1a," + mac, a.id, a.timestamp, std::string(a.body)},
      {"cut short", good.substr(0, good.size() - 1), a.id, a.timestamp, std::string(a.body)},
      {"one byte more", good + "A", a.id, a.timestamp, std::string(a.body)},
      {"joined by a comma", "v2,abc," + good, a.id, a.timestamp, std::string(a.body)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(signer.verifies(c.header, c.id, c.timestamp, c.body));
  }
  // Among other entries, separated by spaces, the matching one is found wherever it stands.
  EXPECT_TRUE(signer.verifies("v1a,xyz v1,AAAA " + good, a.id, a.timestamp, a.body));
  EXPECT_TRUE(signer.verifies(good + " v1,AAAA", a.id, a.timestamp, a.body));
}

TEST(WebhookSignature, NewIdsAreUrlSafeAndDistinct) {
  static const std::regex kForm("msg_[A-Za-z0-9_-]{22}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = newWebhookId();
    ASSERT_TRUE(std::regex_match(id, kForm)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace relay
