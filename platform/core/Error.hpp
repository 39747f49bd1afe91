#pragma once
// A general error value: any error type of the SDK or of the platform, carried
// by value, with the platform's localized description.
//
// An error type E takes part by offering `std::string localizedDescription(const E&)`
// (found by argument-dependent lookup); without one the type's name is used.

#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

namespace platform {

namespace detail {
template <class E>
concept HasLocalizedDescription = requires(const E& e) {
  { localizedDescription(e) } -> std::convertible_to<std::string>;
};
template <class E>
std::string describeError(const E& e) {
  if constexpr (HasLocalizedDescription<E>) {
    return localizedDescription(e);
  } else {
    return typeid(E).name();
  }
}
}  // namespace detail

class Error {
 public:
  template <class E>
    requires(!std::is_same_v<std::decay_t<E>, Error>)
  Error(E value) : box_(std::make_shared<Box<std::decay_t<E>>>(std::move(value))) {}

  // The description a user may read.
  std::string localizedDescription() const { return box_->describe(); }

  // The error as type E, or null when it is of another type.
  template <class E>
  const E* as() const {
    auto* box = dynamic_cast<const Box<E>*>(box_.get());
    return box ? &box->value : nullptr;
  }
  template <class E>
  bool is() const { return as<E>() != nullptr; }

  const std::type_info& type() const { return box_->type(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual std::string describe() const = 0;
    virtual const std::type_info& type() const = 0;
  };
  template <class E>
  struct Box final : Base {
    explicit Box(E v) : value(std::move(v)) {}
    std::string describe() const override { return detail::describeError(value); }
    const std::type_info& type() const override { return typeid(E); }
    E value;
  };
  std::shared_ptr<const Base> box_;
};

}  // namespace platform
