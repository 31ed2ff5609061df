// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_TESTS_SUPPORT_FAILING_ALLOCATOR_H
#define XANPY_TESTS_SUPPORT_FAILING_ALLOCATOR_H

namespace xantest {

// While it lives, Python's mem and object allocators count their requests and
// fail the `fail_at`-th (0: none fails), and with `and_later` every later one
// too; the real allocators come back on scope exit. One at a time. The holder
// holds the interpreter lock and calls no Python API of its own while armed.
class FailingAllocator {
 public:
  FailingAllocator(long fail_at, bool and_later);
  ~FailingAllocator();
  FailingAllocator(const FailingAllocator&) = delete;
  FailingAllocator& operator=(const FailingAllocator&) = delete;

  // Requests made so far, and whether one of them was failed.
  long made() const;
  bool failed() const;
};

}  // namespace xantest

#endif  // XANPY_TESTS_SUPPORT_FAILING_ALLOCATOR_H
