#pragma once
// A bitmap drawing context of one pixel per point, x to the right and y
// downwards from the top-left corner. Shapes are filled with anti-aliased
// edges (coverage of each pixel's area) and composited source-over.

#include <memory>
#include <optional>

#include "platform/core/CGGeometry.hpp"
#include "platform/image/UIImage.hpp"

namespace platform {

// A colour with components from 0 to 1, alpha not premultiplied.
struct UIColor {
  double red = 0, green = 0, blue = 0, alpha = 1;
  static UIColor black() { return {0, 0, 0, 1}; }
  static UIColor white() { return {1, 1, 1, 1}; }
  static UIColor clear() { return {0, 0, 0, 0}; }
  friend bool operator==(const UIColor&, const UIColor&) = default;
};

class GraphicsContext {
 public:
  // A context of `size` points rounded up to whole pixels, transparent black
  // (opaque black when `opaque`). None when a side is not a positive finite
  // number or the bitmap would be too large to hold.
  static std::optional<GraphicsContext> make(CGSize size, bool opaque = false);

  GraphicsContext(GraphicsContext&&) noexcept;
  GraphicsContext& operator=(GraphicsContext&&) noexcept;
  ~GraphicsContext();

  int width() const;
  int height() const;

  void setFillColor(const UIColor& color);
  // Each fill paints the current fill colour over what is there; parts outside
  // the context are cut away. Empty or non-finite shapes paint nothing.
  void fill(const CGRect& rect);
  // The oval inscribed in `rect`.
  void fillEllipse(const CGRect& rect);
  // A rectangle with circular corners; the radius is limited to half the
  // shorter side, so a radius of half the height of a wide rectangle gives a capsule.
  void fillRoundedRect(const CGRect& rect, double cornerRadius);
  // Draws `image` upright (its orientation applied) scaled to fill `rect`, over
  // what is there.
  void draw(const UIImage& image, const CGRect& rect);

  // The picture so far: scale 1, orientation up. Later drawing does not change it.
  UIImage makeImage() const;

 private:
  struct Impl;
  explicit GraphicsContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
