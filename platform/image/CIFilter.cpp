/*
 * Creates the two named filters with their default radii, keeps image inputs by key and a radius,
 * and on outputImage sends the inputs to gaussianBlur or maskedVariableBlur according to the name.
 */
#include "platform/image/CIFilter.hpp"

#include "platform/image/ImageFilters.hpp"

namespace platform {

std::shared_ptr<CIFilter> CIFilter::named(const std::string& name) {
  if (name == "CIGaussianBlur") return std::make_shared<CIFilter>(name, 10.0);
  if (name == "CIMaskedVariableBlur") return std::make_shared<CIFilter>(name, 5.0);
  return nullptr;
}

void CIFilter::setValue(const CIImage& image, const std::string& key) { images_.insert_or_assign(key, image); }

void CIFilter::setValue(double number, const std::string& key) {
  // Numbers under any other key are ignored.
  if (key == kCIInputRadiusKey) radius_ = number;
}

std::optional<CIImage> CIFilter::outputImage() const {
  auto input = images_.find(kCIInputImageKey);
  if (input == images_.end()) return std::nullopt;
  // Every other name takes the masked path and also needs inputMask.
  if (name_ == "CIGaussianBlur") return gaussianBlur(input->second, radius_);
  auto mask = images_.find(kCIInputMaskKey);
  if (mask == images_.end()) return std::nullopt;
  return maskedVariableBlur(input->second, mask->second, radius_);
}

}  // namespace platform
