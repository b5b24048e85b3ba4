#include "core/utc_stamp_writer.hpp"

namespace relay {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;

void appendThreeDigits(std::string& out, std::int64_t v) {
  out.push_back(static_cast<char>('0' + v / 100));
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

void UtcStampWriter::append(std::string& out, WallTime t) {
  const std::int64_t us = t.time_since_epoch().count();
  // Floor division without forming second * 10^6, which overflows near the ends of the range.
  std::int64_t fraction = us % kMicrosPerSecond;
  std::int64_t second = us / kMicrosPerSecond;
  if (fraction < 0) {
    fraction += kMicrosPerSecond;
    --second;
  }
  if (second_ != second) {
    secondText_.clear();
    appendTimestampText(secondText_, civilUtc(t), 'T', true);
    secondText_.resize(secondText_.rfind('.') + 1);
    second_ = second;
  }
  out.append(secondText_);
  appendThreeDigits(out, fraction / 1000);
  if (fraction % 1000 != 0) appendThreeDigits(out, fraction % 1000);
  out.push_back('Z');
}

}  // namespace relay
