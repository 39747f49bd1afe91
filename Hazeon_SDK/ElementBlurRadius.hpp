#pragma once
#include "platform/core/CGGeometry.hpp"

namespace hazeon {

// Blur radius of one detected element: strongest for elements much smaller or
// much larger than 1000 square units, weakest (4) around that area. Reads the
// stored width and height as they are, so a zero area gives infinity and a
// negative one not a number.
float elementBlurRadius(const platform::CGRect& rect);

// Whether an element with this rectangle is blurred at all: only a finite
// rectangle with positive width and height has a place and a radius. A host
// may edit results, and one broken rectangle must not cost the others their
// blur (its radius would make the photo's mean radius not a number).
bool isBlurrable(const platform::CGRect& rect);

}  // namespace hazeon
