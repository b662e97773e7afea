/*
 * Answers the window-effect commands without changing a window: the blur request yields a fallback
 * description, the other two yield null.
 */
#include "native_blur/window_effects.h"

#include "commands/app_shell.h"

namespace kel::native_blur {
namespace {

commands::Json effect_result(bool applied, commands::Json error) {
  commands::Json result = commands::Json::object();
  result["platform"] = "linux";
  result["nativeApplied"] = applied;
  result["material"] = applied ? "liquid-glass" : "none";
  result["fallbackUsed"] = !applied;
  result["error"] = std::move(error);
  return result;
}

}  // namespace

void apply_rounded_corners(std::string_view) {}

// Both outcomes are successful results with nativeApplied false and material "none"; the error
// text tells a missing main window from a desktop without blur.
Result<commands::Json> enable_glass_blur_command() {
  if (!app_shell().window_exists("main")) return effect_result(false, "Main window not found.");
  return effect_result(false,
                       "Window blur is not applied: the Linux desktop offers no blur "
                       "behind windows, so the page draws its own background.");
}

Result<commands::Json> disable_glass_blur_command() { return commands::Json(nullptr); }

// The reply is null whether or not the main window exists.
Result<commands::Json> reapply_rounded_corners_command() {
  if (app_shell().window_exists("main")) apply_rounded_corners("main");
  return commands::Json(nullptr);
}

}  // namespace kel::native_blur
