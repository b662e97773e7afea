#pragma once
// Visual effects of the app's windows. On Linux no compositor offers a window blur or rounded
// window corners to a client: the pages draw their own corners and background, so these never
// change a window. The blur command reports that through its fallback result.

#include <string_view>

#include "commands/reply.h"
#include "shared/result.h"

namespace kel::native_blur {

// The tint the blur would use, the same as the widget window's: red, green, blue, alpha.
inline constexpr int kBlurTint[4] = {37, 37, 37, 40};

// What the desktop can do for a window's corners: nothing; kept so the callers read as the steps
// they are.
void apply_rounded_corners(std::string_view label);

// Command "enable_glass_blur": {"platform", "nativeApplied", "material", "fallbackUsed",
// "error"}, in that order. Never refuses.
Result<commands::Json> enable_glass_blur_command();
// Command "disable_glass_blur": null.
Result<commands::Json> disable_glass_blur_command();
// Command "reapply_rounded_corners": null.
Result<commands::Json> reapply_rounded_corners_command();

}  // namespace kel::native_blur
