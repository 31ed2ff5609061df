// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_TESTS_STRESS_DISCARDED_COUT_H
#define XANPY_TESTS_STRESS_DISCARDED_COUT_H

#include <iostream>
#include <streambuf>

namespace xanstress {

// Sends what is written to std::cout (the library's trace lines) nowhere while
// it lives, counting the lines. The JVM's own messages (-Xcheck:jni warnings)
// do not pass through std::cout and still reach the test's output. Construct
// and destroy it while no other thread writes to std::cout.
class DiscardedCout {
 public:
  DiscardedCout() : previous_(std::cout.rdbuf(&sink_)) {}
  ~DiscardedCout() { std::cout.rdbuf(previous_); }
  DiscardedCout(const DiscardedCout&) = delete;
  DiscardedCout& operator=(const DiscardedCout&) = delete;

  long lines() const noexcept { return sink_.lines; }

 private:
  struct Sink : std::streambuf {
    long lines = 0;
    int_type overflow(int_type c) override {
      if (c == '\n') ++lines;
      return traits_type::not_eof(c);
    }
  };
  Sink sink_;
  std::streambuf* previous_;
};

}  // namespace xanstress

#endif  // XANPY_TESTS_STRESS_DISCARDED_COUT_H
