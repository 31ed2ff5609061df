// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_JNI_REGION_BUFFER_H
#define XANPY_JNI_REGION_BUFFER_H

#include <jni.h>

#include <cstddef>
#include <memory>
#include <new>

namespace xanpy {

// Storage for the copies that GetStringRegion and Get<Type>ArrayRegion make:
// one bulk copy per string or array into a buffer that is reused across reads
// and freed on scope exit. A region copy pins nothing in the VM, so unlike
// Get<Type>ArrayElements there is nothing to release and no path can leak a
// VM buffer. Move-only; holds no JNI reference, so any thread may own one.
template <typename T>
class RegionBuffer {
 public:
  RegionBuffer() noexcept = default;
  RegionBuffer(RegionBuffer&&) noexcept = default;
  RegionBuffer& operator=(RegionBuffer&&) noexcept = default;
  RegionBuffer(const RegionBuffer&) = delete;
  RegionBuffer& operator=(const RegionBuffer&) = delete;

  // Room for `count` elements, valid until the next reserve; never null when
  // it succeeds, even for count 0. nullptr when the allocation fails (the old
  // storage is then kept).
  T* reserve(jsize count) noexcept {
    const size_t wanted = count > 0 ? static_cast<size_t>(count) : 1;
    if (wanted > capacity_) {
      std::unique_ptr<T[]> grown(new (std::nothrow) T[wanted]);
      if (!grown) return nullptr;
      data_ = std::move(grown);
      capacity_ = wanted;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<T[]> data_;
  size_t capacity_ = 0;
};

}  // namespace xanpy

#endif  // XANPY_JNI_REGION_BUFFER_H
