/*
 * Maps each error case to its user-facing description; only incorrectParameter builds its text
 * from its payload, and the two load cases share one message.
 */
#include "Hazeon_SDK/HazeonError.hpp"

namespace hazeon {

std::optional<std::string> HazeonError::errorDescription() const {
  switch (case_) {
    case Case::incorrectParameter:
      return "Parameter " + parameter_ + " incorrect. " + message_.value_or("");
    case Case::failedToLoadModel:
    case Case::modelAlreadyLoaded:
      return "Can't load the model localy.";
    case Case::modelNotLoaded:
      return "No model was loaded to process ";
    case Case::unableToProcessImage:
      return "Cannot make a prediction, the prediction model is missing.";
    case Case::invalidVideoUrl:
      return "Incorrect video URL, there is no local file at the given URL";
    case Case::incorrectVideo:
      return "Cannot apply the prediction result on this video";
  }
  // Reached only for a value outside the enumerators, since every listed case returns above.
  return std::nullopt;
}

}  // namespace hazeon
