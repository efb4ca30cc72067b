// An optional value held out of line, copied deeply. Records use it for
// members that would otherwise make them recursive or large (the evidence of
// an error, the nested locator of an archive member).
#pragma once

#include <memory>
#include <utility>

namespace quendrel {

template <class T>
class OptionalBox {
 public:
  OptionalBox() = default;
  OptionalBox(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  OptionalBox(const OptionalBox& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  OptionalBox(OptionalBox&&) noexcept = default;
  OptionalBox& operator=(const OptionalBox& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  OptionalBox& operator=(OptionalBox&&) noexcept = default;

  bool has_value() const { return ptr_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const T& operator*() const { return *ptr_; }
  T& operator*() { return *ptr_; }
  const T* operator->() const { return ptr_.get(); }
  T* operator->() { return ptr_.get(); }
  void reset() { ptr_.reset(); }
  T& emplace(T value) {
    ptr_ = std::make_unique<T>(std::move(value));
    return *ptr_;
  }

  bool operator==(const OptionalBox& other) const {
    if (has_value() != other.has_value()) return false;
    return !has_value() || *ptr_ == *other.ptr_;
  }

 private:
  std::unique_ptr<T> ptr_;
};

}  // namespace quendrel
