#include "remote/capture.h"

#include "base/log.h"

namespace kelto::remote {

const base::Error ErrNoNewImage = base::Error::sentinel("no new image");

std::string Rect::text() const { return base::str("(", x0, ",", y0, ")-(", x1, ",", y1, ")"); }

}  // namespace kelto::remote
