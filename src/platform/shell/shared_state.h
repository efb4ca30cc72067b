// Shared objects that the setup hook registers and commands look up by type.
//
// At most one object per type; once registered it stays for the life of the
// process. Until the setup hook has registered an object, a lookup answers
// null, which is how commands are refused before the application is ready.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace quendrel::shell {

class SharedState {
 public:
  // Registers the object when its type has none yet; answers whether it did.
  // An object already registered is kept, never replaced.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    if (!value) return false;
    std::lock_guard lock(mutex_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The object of that type, or null while none is registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(std::type_index(typeid(T)));
    if (found == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(found->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace quendrel::shell
