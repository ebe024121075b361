#pragma once
// The shared objects that start-up creates and commands receive by type, like the shell's managed
// state: one object per type, for the life of the process.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace tavelo::app {

// A type with the parameter name under which command bodies declare it ("state", "micCapture").
struct SharedObjectType {
  std::type_index type;
  std::string_view parameter;
};

template <typename T>
struct SharedName;  // specialised per shared type: static constexpr std::string_view value

template <typename T>
SharedObjectType shared_type() {
  return {std::type_index(typeid(T)), SharedName<T>::value};
}

template <typename... T>
std::vector<SharedObjectType> uses() {
  return {shared_type<T>()...};
}

class SharedObjects {
 public:
  // Handing the same type twice is a programming error that stops start-up.
  template <typename T>
  void manage(std::shared_ptr<T> object) {
    auto key = std::type_index(typeid(T));
    for (const auto& [type, _] : objects_)
      if (type == key) throw std::logic_error("shared object handed to the shell twice");
    objects_.emplace_back(key, std::shared_ptr<void>(std::move(object)));
  }

  template <typename T>
  std::shared_ptr<T> get() const {
    auto key = std::type_index(typeid(T));
    for (const auto& [type, object] : objects_)
      if (type == key) return std::static_pointer_cast<T>(object);
    return nullptr;
  }

  bool has(std::type_index key) const {
    for (const auto& [type, _] : objects_)
      if (type == key) return true;
    return false;
  }

 private:
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> objects_;
};

}  // namespace tavelo::app
