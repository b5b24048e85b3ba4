// The last few tokens that the tokens file listed, kept so that a client that sends the same
// token request after request is not hashed each time: the SHA-256 of a token costs about 4,000
// instructions, a twentieth of a whole notification to one receiver.
//
// A presented token is compared with every kept one, always all of them and always over the same
// fixed width (the token, zeros, its length), in constant time: how long a lookup takes tells
// nothing about the kept tokens. Only tokens that the file lists are kept, so a guess always takes
// the hash and the comparison with every digest of the file. Tokens longer than the width are
// never kept. The kept bytes are wiped when they are replaced and when the cache goes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace relay {

class RecentTokens {
 public:
  static constexpr std::size_t kSlots = 4;
  static constexpr std::size_t kWidth = 64;  // a token of up to kWidth - 1 bytes is kept (a
                                             // made token has 47)

  RecentTokens() = default;
  ~RecentTokens();
  RecentTokens(const RecentTokens&) = delete;
  RecentTokens& operator=(const RecentTokens&) = delete;

  // The roles of `token` when it is kept; none otherwise.
  std::optional<std::uint8_t> rolesOf(std::string_view token) const;
  // Keeps `token`, a listed one with `roles`, in place of the oldest kept one.
  void remember(std::string_view token, std::uint8_t roles);

 private:
  using Bytes = std::array<unsigned char, kWidth>;
  struct Slot {
    Bytes bytes{};
    std::uint8_t roles = 0;
  };
  // The fixed-width form of `token`; none when it is too long to keep.
  static std::optional<Bytes> padded(std::string_view token);

  std::array<Slot, kSlots> slots_{};
  std::size_t next_ = 0;
};

}  // namespace relay
