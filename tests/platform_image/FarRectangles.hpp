#pragma once
// Rectangles whose coordinates or sides are 2^31 or more (up to 1e300), as a
// host that edits a result, or any other caller, may hand them over. The
// drawing layer and the roads that draw with it or crop and place layers
// take them beside an ordinary element; none may overflow an integer, walk
// rows that are not there, or cost the ordinary element its blur.
//
// Where a row lands is stated for any canvas whose sides are at most
// kLargestCanvas.

#include <sstream>
#include <string>
#include <vector>

#include "platform/core/CGGeometry.hpp"

namespace far_rectangles {

constexpr double kLargestCanvas = 2000;

enum class Reach {
  // Nothing of it is on the canvas.
  offCanvas,
  // It covers the whole canvas, whatever shape is drawn in it.
  coversCanvas,
  // A huge side reaches into the canvas; what shows depends on the shape.
  reachesIn,
};

struct FarRectangle {
  platform::CGRect rect;
  Reach reach;
};

inline std::string describe(const platform::CGRect& r) {
  std::ostringstream out;
  out << "(" << r.origin.x << ", " << r.origin.y << ", " << r.size.width << ", " << r.size.height << ")";
  return out.str();
}

inline std::vector<FarRectangle> table() {
  const double magnitudes[] = {2147483648.0, 3e9, 1e15, 1e300};
  std::vector<FarRectangle> rows;
  for (double v : magnitudes) {
    for (double at : {v, -v}) {
      rows.push_back({{at, 30, 50, 40}, Reach::offCanvas});
      rows.push_back({{30, at, 50, 40}, Reach::offCanvas});
      rows.push_back({{at, at, 50, 40}, Reach::offCanvas});
    }
    rows.push_back({{10, 20, v, 40}, Reach::reachesIn});
    rows.push_back({{10, 20, 40, v}, Reach::reachesIn});
    rows.push_back({{-v, 20, 2 * v, 40}, Reach::reachesIn});  // a band across
    rows.push_back({{-v, -v, 2 * v, 2 * v}, Reach::coversCanvas});
  }
  return rows;
}

}  // namespace far_rectangles
