// Where images sent from devices wait while the design tool opens them: a private per-user folder
// ("OvelisUploads" inside $XDG_RUNTIME_DIR, or inside "ovelis-<uid>" in the user's temporary
// folder, platform::TempDir), every folder 0700, refused when it is a symlink or belongs to
// someone else; files are created new.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/error.h"

namespace ovelis::transport {

inline constexpr const char* kUploadFolderName = "OvelisUploads";

// The staging folder, created when missing. `parent` replaces the per-user temporary folder
// (tests); it is held to the same ownership rules.
base::Result<std::string> UploadStagingDir(const std::string& parent = "");

// The extension a staged file gets: the file name's own when it is a plain image extension
// (lower-cased), else ".png" for MIME type "image/png" and ".jpg" for anything else.
std::string UploadExtension(std::string_view fileName, std::string_view mimeType);

// Creates "upload-<random><ext>" in `dir` (never an existing file), writes the bytes and returns
// the full path; a failed write removes the file.
base::Result<std::string> WriteUploadTemp(const std::string& dir, const std::string& ext,
                                          std::span<const std::uint8_t> bytes);

using base::DecodeBase64;

}  // namespace ovelis::transport
