// A large answer body kept between requests and shared by every answer that sends it: one text,
// or several texts sent one after another (a report kept in pieces, so that a change of one entry
// builds only the piece that holds it). Copies share the pieces; a piece stays alive as long as
// any copy holds it, so a connection still sending an older body keeps that body whole.
//
// `pieces()` are views into the texts held; `size()` is their total length. `ascii()` tells
// whether no byte is above 127: given by whoever assembles the pieces (it knows, and a scan of a
// large body on every answer would cost more than sending it), computed for a single text.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

class SharedBody {
 public:
  SharedBody() = default;
  // The whole of one text.
  SharedBody(std::shared_ptr<const std::string> text);  // NOLINT(google-explicit-constructor)
  // `pieces` in order, each a view into one of `owners`; `ascii` as described above.
  SharedBody(std::vector<std::shared_ptr<const std::string>> owners,
             std::vector<std::string_view> pieces, bool ascii);

  explicit operator bool() const { return parts_ != nullptr; }
  void reset() { parts_.reset(); }

  const std::vector<std::string_view>& pieces() const;
  std::size_t size() const { return parts_ ? parts_->size : 0; }
  bool ascii() const { return parts_ ? parts_->ascii : true; }
  // The pieces joined: a copy, for tests and for writers that need one text.
  std::string text() const;
  // The texts, when no other copy holds them (this one is left empty); none otherwise (this one
  // lets go of its share).
  std::vector<std::shared_ptr<const std::string>> takeSoleOwners() &&;

 private:
  struct Parts {
    std::vector<std::shared_ptr<const std::string>> owners;
    std::vector<std::string_view> pieces;
    std::size_t size = 0;
    bool ascii = true;
  };
  std::shared_ptr<Parts> parts_;  // never changed while shared
};

// Lets go of `body`, giving its texts back one at a time, each in a handler of its own on
// `executor` when this was the last copy. A large body's pieces are memory mapped for them alone,
// and giving a hundred megabytes back to the system at once held the event loop for tens of
// milliseconds; one piece at a time, other work runs in between.
void releaseGradually(SharedBody body, const boost::asio::any_io_executor& executor);

// Whether no byte of `text` is above 127.
bool isAscii(std::string_view text);

}  // namespace relay
