#pragma once
#include <optional>
#include <string>
#include <variant>

namespace hazeon {

// The SDK's errors. Each case is a type of its own so that `incorrectParameter`
// can carry its payload; `HazeonError::Case` tells which one a value holds.
class HazeonError {
 public:
  enum class Case {
    incorrectParameter,
    failedToLoadModel,
    modelNotLoaded,
    modelAlreadyLoaded,
    unableToProcessImage,
    invalidVideoUrl,
    incorrectVideo,
  };

  static HazeonError incorrectParameter(std::string parameter, std::optional<std::string> message) {
    return HazeonError(Case::incorrectParameter, std::move(parameter), std::move(message));
  }
  static HazeonError failedToLoadModel() { return HazeonError(Case::failedToLoadModel); }
  static HazeonError modelNotLoaded() { return HazeonError(Case::modelNotLoaded); }
  static HazeonError modelAlreadyLoaded() { return HazeonError(Case::modelAlreadyLoaded); }
  static HazeonError unableToProcessImage() { return HazeonError(Case::unableToProcessImage); }
  static HazeonError invalidVideoUrl() { return HazeonError(Case::invalidVideoUrl); }
  static HazeonError incorrectVideo() { return HazeonError(Case::incorrectVideo); }

  Case kind() const { return case_; }
  const std::string& parameter() const { return parameter_; }
  const std::optional<std::string>& message() const { return message_; }

  // Always present.
  std::optional<std::string> errorDescription() const;
  std::optional<std::string> failureReason() const { return std::nullopt; }
  std::optional<std::string> recoverySuggestion() const { return std::nullopt; }
  std::optional<std::string> helpAnchor() const { return std::nullopt; }

 private:
  explicit HazeonError(Case c, std::string parameter = {}, std::optional<std::string> message = {})
      : case_(c), parameter_(std::move(parameter)), message_(std::move(message)) {}
  Case case_;
  std::string parameter_;
  std::optional<std::string> message_;
};

// The platform's localized description of a HazeonError is its errorDescription.
inline std::string localizedDescription(const HazeonError& e) { return *e.errorDescription(); }

}  // namespace hazeon
