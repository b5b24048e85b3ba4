// The open-file limit of a process that holds one descriptor per connection (the relay, the
// receiver agent): the soft RLIMIT_NOFILE raised to the hard one at start-up.
#pragma once

namespace relay {

// Raises the soft open-file limit to the hard limit; does nothing when it is there already or
// the system refuses.
void raiseOpenFileLimit();

}  // namespace relay
