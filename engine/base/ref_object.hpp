// SPDX-License-Identifier: MIT
#pragma once
// `TRefObject`: the base of engine objects shared by reference counting (source records, piece
// stores, metainfo, peers). The count starts at 1 (the creator's reference); `TRefObject::Release`
// deletes the object when it reaches 0. Counting is atomic, so references may be taken and dropped
// on any thread; the object's other state follows its own rules.
#include <atomic>
#include <cstdint>

namespace engine::base {

class TRefObject {
 public:
  TRefObject() = default;
  TRefObject(const TRefObject&) = delete;
  TRefObject& operator=(const TRefObject&) = delete;

  std::int32_t AddRef() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Drops one reference; deletes the object at 0. Returns the count left.
  std::int32_t Release() {
    const std::int32_t left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  std::int32_t GetRefCount() const { return count_.load(std::memory_order_acquire); }

 protected:
  virtual ~TRefObject() = default;

 private:
  std::atomic<std::int32_t> count_{1};
};

// Holds one reference for a scope (or a member's lifetime) and drops it at the end.
template <typename T>
class RefPtr {
 public:
  RefPtr() = default;
  // Adopts a reference the caller already holds (a new object's first one).
  static RefPtr Adopt(T* p) {
    RefPtr r;
    r.p_ = p;
    return r;
  }
  // Takes a reference of its own.
  static RefPtr Share(T* p) {
    if (p != nullptr) p->AddRef();
    return Adopt(p);
  }
  RefPtr(const RefPtr& o) : p_(o.p_) {
    if (p_ != nullptr) p_->AddRef();
  }
  RefPtr(RefPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  RefPtr& operator=(RefPtr o) noexcept {
    T* old = p_;
    p_ = o.p_;
    o.p_ = old;
    return *this;
  }
  ~RefPtr() { reset(); }

  void reset() {
    T* old = p_;
    p_ = nullptr;
    if (old != nullptr) old->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace engine::base
