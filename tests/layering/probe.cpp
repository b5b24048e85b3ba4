// One include, named by the target that compiles this file: whether it compiles shows whether the
// header is visible to a library that links only the libraries of that target.
#include RELAY_PROBE_HEADER
