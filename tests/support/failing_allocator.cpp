// SPDX-License-Identifier: Apache-2.0
#include "support/failing_allocator.h"

#include <Python.h>

namespace xantest {
namespace {

// The real allocators, and the countdown of the wrappers around them.
PyMemAllocatorEx g_real_mem{}, g_real_obj{};
long g_made = 0;
long g_fail_at = 0;
bool g_and_later = false;
bool g_failed = false;

bool fail_now() {
  ++g_made;
  const bool fail = g_fail_at > 0 && (g_made == g_fail_at || (g_and_later && g_made > g_fail_at));
  g_failed = g_failed || fail;
  return fail;
}
void* failing_malloc(void* ctx, size_t size) {
  auto* real = static_cast<PyMemAllocatorEx*>(ctx);
  return fail_now() ? nullptr : real->malloc(real->ctx, size);
}
void* failing_calloc(void* ctx, size_t count, size_t size) {
  auto* real = static_cast<PyMemAllocatorEx*>(ctx);
  return fail_now() ? nullptr : real->calloc(real->ctx, count, size);
}
void* failing_realloc(void* ctx, void* block, size_t size) {
  auto* real = static_cast<PyMemAllocatorEx*>(ctx);
  return fail_now() ? nullptr : real->realloc(real->ctx, block, size);
}
void real_free(void* ctx, void* block) {
  auto* real = static_cast<PyMemAllocatorEx*>(ctx);
  real->free(real->ctx, block);
}

}  // namespace

FailingAllocator::FailingAllocator(long fail_at, bool and_later) {
  g_made = 0;
  g_fail_at = fail_at;
  g_and_later = and_later;
  g_failed = false;
  PyMem_GetAllocator(PYMEM_DOMAIN_MEM, &g_real_mem);
  PyMem_GetAllocator(PYMEM_DOMAIN_OBJ, &g_real_obj);
  PyMemAllocatorEx mem{&g_real_mem, failing_malloc, failing_calloc, failing_realloc, real_free};
  PyMemAllocatorEx obj{&g_real_obj, failing_malloc, failing_calloc, failing_realloc, real_free};
  PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &mem);
  PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &obj);
}

FailingAllocator::~FailingAllocator() {
  PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &g_real_mem);
  PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &g_real_obj);
  g_fail_at = 0;
}

long FailingAllocator::made() const { return g_made; }
bool FailingAllocator::failed() const { return g_failed; }

}  // namespace xantest
