#include "http/shared_body.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

namespace relay {
namespace {

struct Texts {
  std::vector<std::weak_ptr<const std::string>> watched;

  SharedBody body(int count) {
    std::vector<std::shared_ptr<const std::string>> owners;
    std::vector<std::string_view> pieces;
    for (int i = 0; i < count; ++i) {
      owners.push_back(std::make_shared<const std::string>("piece " + std::to_string(i)));
      pieces.emplace_back(*owners.back());
      watched.push_back(owners.back());
    }
    return SharedBody(std::move(owners), std::move(pieces), true);
  }

  int alive() const {
    int count = 0;
    for (const auto& text : watched) count += text.expired() ? 0 : 1;
    return count;
  }
};

// The last copy of a body gives its texts back one per handler; a body that another copy still
// holds stays whole for it.
TEST(SharedBody, ReleasedGraduallyOnlyByItsLastCopy) {
  boost::asio::io_context io;
  Texts texts;
  SharedBody body = texts.body(4);
  const SharedBody other = body;
  releaseGradually(std::move(body), io.get_executor());
  EXPECT_EQ(texts.alive(), 4);
  EXPECT_EQ(other.text(), "piece 0piece 1piece 2piece 3");

  releaseGradually(other, io.get_executor());  // a copy: `other` still holds the texts
  io.run();
  EXPECT_EQ(texts.alive(), 4);

  Texts sole;
  releaseGradually(sole.body(4), io.get_executor());
  EXPECT_EQ(sole.alive(), 3);  // one at once, the others one handler each
  io.restart();
  for (int left = 2; left >= 0; --left) {
    ASSERT_EQ(io.run_one(), 1U);
    EXPECT_EQ(sole.alive(), left);
  }
  EXPECT_EQ(io.run_one(), 0U);
}

}  // namespace
}  // namespace relay
