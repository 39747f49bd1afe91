/*
 * Checks each HazeonError case against its fixed description text and confirms that the other
 * localized fields stay empty. Each error is also converted to platform::Error, to check that the
 * general description matches and that is and as recover the HazeonError with its kind.
 */
#include <gtest/gtest.h>

#include "Hazeon_SDK/HazeonError.hpp"
#include "platform/core/Error.hpp"

using hazeon::HazeonError;

TEST(HazeonError, DescriptionsAreTheFixedTexts) {
  struct Case {
    HazeonError error;
    const char* text;
  } cases[] = {
      {HazeonError::incorrectParameter("size", std::nullopt), "Parameter size incorrect. "},
      {HazeonError::incorrectParameter("size", "too big"), "Parameter size incorrect. too big"},
      {HazeonError::failedToLoadModel(), "Can't load the model localy."},
      {HazeonError::modelAlreadyLoaded(), "Can't load the model localy."},
      {HazeonError::modelNotLoaded(), "No model was loaded to process "},
      {HazeonError::unableToProcessImage(), "Cannot make a prediction, the prediction model is missing."},
      {HazeonError::invalidVideoUrl(), "Incorrect video URL, there is no local file at the given URL"},
      {HazeonError::incorrectVideo(), "Cannot apply the prediction result on this video"},
  };
  for (const auto& c : cases) {
    // The detail of incorrectParameter is appended after the fixed prefix; without a detail, the
    // text ends in the prefix's trailing space.
    EXPECT_EQ(c.error.errorDescription().value(), c.text);
    EXPECT_FALSE(c.error.failureReason());
    EXPECT_FALSE(c.error.recoverySuggestion());
    EXPECT_FALSE(c.error.helpAnchor());
    // As a general error it describes itself the same way.
    platform::Error general = c.error;
    EXPECT_EQ(general.localizedDescription(), c.text);
    ASSERT_TRUE(general.is<HazeonError>());
    // failedToLoadModel and modelAlreadyLoaded share one text, so only kind() tells such errors
    // apart after the conversion.
    EXPECT_EQ(general.as<HazeonError>()->kind(), c.error.kind());
  }
}
