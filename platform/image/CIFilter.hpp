#pragma once
// Filters chosen by name and set up through named inputs, for code that
// reads like the filter chains of the phone platform:
//   "CIGaussianBlur": inputImage, inputRadius (default 10) -> gaussianBlur
//   "CIMaskedVariableBlur": inputImage, inputMask, inputRadius (default 5)
//     -> maskedVariableBlur
// See ImageFilters.hpp for what each does.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/image/CIImage.hpp"

namespace platform {

inline constexpr const char* kCIInputImageKey = "inputImage";
inline constexpr const char* kCIInputRadiusKey = "inputRadius";
inline constexpr const char* kCIInputMaskKey = "inputMask";

class CIFilter {
 public:
  // The filter of that name; null for a name this platform does not have.
  static std::shared_ptr<CIFilter> named(const std::string& name);

  void setValue(const CIImage& image, const std::string& key);
  void setValue(double number, const std::string& key);

  // The filtered image; none while a required image input is missing.
  std::optional<CIImage> outputImage() const;

  const std::string& name() const { return name_; }

  explicit CIFilter(std::string name, double defaultRadius) : name_(std::move(name)), radius_(defaultRadius) {}

 private:
  std::string name_;
  std::map<std::string, CIImage> images_;
  double radius_;
};

}  // namespace platform
