#pragma once

// Finds the inline scripts of our pages and writes their hashes in the form
// a content security policy's script-src takes. The build runs it over the
// pages under web/, so the policy permits exactly the inline scripts we ship.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::app::csp_scan {

// The text of every non-empty <script> element without a src attribute, in
// document order; the views point into `html`. Comments are skipped.
[[nodiscard]] std::vector<std::string_view> inline_scripts(std::string_view html);

// "'sha256-" + Base64 of the SHA-256 digest of the script's bytes + "'".
[[nodiscard]] std::string script_hash(std::string_view script);

}  // namespace corvane::app::csp_scan
