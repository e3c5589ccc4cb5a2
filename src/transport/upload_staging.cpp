/*
 * Finds or creates the private folder where device uploads are staged, and writes each upload into
 * it as a new file. UploadStagingDir picks a base folder: the given parent, then $XDG_RUNTIME_DIR,
 * then a per-user folder under the temporary folder. Every folder it creates or accepts goes
 * through checkDir, which refuses symlinks, non-folders and folders of other users.
 * UploadExtension reduces a device's file name to a known image extension. WriteUploadTemp creates
 * a randomly named file with exclusive, no-follow flags, so an existing file or link is never
 * written through.
 */
#include "transport/upload_staging.h"

#include <array>
#include <cstring>
#include <random>


#include "platform/files.h"
#include "platform/identity.h"
#include "platform/process.h"
#include "platform/random.h"

namespace ovelis::transport {

namespace {

// An existing folder must be a real folder of ours; ours but too open is tightened.
base::Error checkDir(const std::string& dir, bool tighten) {
  platform::FileInfo st;
  // followLinks is false so a symlink is seen as itself, not as the folder it points to, which is
  // what lets the next check refuse it.
  if (auto ec = platform::Stat(dir, st, /*followLinks=*/false)) return base::Error::Path("stat", dir, ec);
  if (st.kind == platform::FileKind::kSymlink) return base::Error::New("upload folder " + dir + " is a symbolic link");
  if (st.kind != platform::FileKind::kDirectory) return base::Error::New("upload folder " + dir + " is not a folder");
  if (!st.ownedByUs) return base::Error::New("upload folder " + dir + " belongs to another user");
  // 077 selects the group and other permission bits: 0755 & 077 is 055, so such a folder is set to
  // 0700, while 0700 itself is left alone.
  if (tighten && (st.mode & 077) != 0) {
    if (auto ec = platform::SetMode(dir, 0700)) return base::Error::Path("chmod", dir, ec);
  }
  return {};
}

base::Error ensureDir(const std::string& dir) {
  // A folder that already exists is not an error here; it is then held to the same checks as a new
  // one and tightened if too open.
  if (auto ec = platform::MakeDir(dir, 0700); ec && ec != std::errc::file_exists) {
    return base::Error::Path("mkdir", dir, ec);
  }
  return checkDir(dir, true);
}

std::string envOr(const char* name, const std::string& fallback) {
  // An empty variable counts as unset.
  std::string v = platform::GetEnv(name);
  return v.empty() ? fallback : v;
}

bool isImageExtension(std::string_view ext) {
  // Matched exactly, leading dot included, so callers must lower-case the extension first.
  static constexpr std::array<std::string_view, 13> kAllowed = {
      ".png", ".jpg", ".jpeg", ".gif", ".webp", ".heic", ".heif", ".bmp", ".tif", ".tiff", ".avif", ".jfif", ".dng"};
  for (auto a : kAllowed) {
    if (a == ext) return true;
  }
  return false;
}

std::string randomPart() {
  std::array<unsigned char, 8> b{};
  // A truthy result from platform::RandomBytes makes std::random_device fill the bytes instead.
  if (platform::RandomBytes(b.data(), b.size())) {
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  static const char* hex = "0123456789abcdef";
  std::string s;
  // Each byte becomes two lowercase hex digits, so the part is always 16 characters.
  for (auto c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

}  // namespace

base::Result<std::string> UploadStagingDir(const std::string& parent) {
  std::string base = parent;
  if (base.empty()) {
    std::string runtime = envOr("XDG_RUNTIME_DIR", "");
    if (!runtime.empty()) {
      // The runtime folder is the session manager's; it is checked, never changed.
      if (auto err = checkDir(runtime, false)) return err;
      base = runtime;
    } else {
      std::string tmp = platform::TempDir();
      if (tmp.empty()) return base::Error::New("no folder for temporary files");
      // The user id in the name keeps users who share one temporary folder apart; ensureDir then
      // makes the folder 0700, or refuses it if another user made it first.
      base = tmp + "/ovelis-" + platform::UserIdText();
      if (auto err = ensureDir(base)) return err;
    }
  } else if (auto err = ensureDir(base)) {
    return err;
  }
  // Both levels are checked, so a private base with a symlinked or foreign subfolder is still
  // refused.
  std::string dir = base + "/" + kUploadFolderName;
  if (auto err = ensureDir(dir)) return err;
  return dir;
}

std::string UploadExtension(std::string_view fileName, std::string_view mimeType) {
  std::string ext;
  // Scans back from the end and stops at the first slash, so a dot in a folder name is never
  // taken: "a.b/photo" has no extension, and "IMG.HEIC" gives ".HEIC", which is lower-cased next
  // to ".heic".
  for (std::size_t i = fileName.size(); i > 0; --i) {
    char c = fileName[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') {
      ext = std::string(fileName.substr(i - 1));
      break;
    }
  }
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Only a plain image extension is kept, so a device cannot make the design tool open a script.
  if (!ext.empty() && ext.size() <= 8 && isImageExtension(ext)) return ext;
  // For example, "notes.sh" sent with MIME type "image/png" is staged as ".png", and any other
  // MIME type gives ".jpg".
  return mimeType == "image/png" ? ".png" : ".jpg";
}

base::Result<std::string> WriteUploadTemp(const std::string& dir, const std::string& ext,
                                          std::span<const std::uint8_t> bytes) {
  std::string path;
  platform::File f;
  platform::OpenOptions opts;
  // exclusive makes Open fail with file_exists rather than reuse a name, and noFollow keeps a
  // symlink planted at that name from redirecting the write.
  opts.write = opts.create = opts.exclusive = opts.noFollow = true;
  opts.mode = 0600;
  std::error_code ec;
  for (int attempt = 0; attempt < 16 && !f.IsOpen(); ++attempt) {
    path = dir + "/upload-" + randomPart() + ext;
    f = platform::File::Open(path, opts, ec);
    // Only a name collision is retried with a new random part; any other error ends the call at
    // once.
    if (ec && ec != std::errc::file_exists) return base::Error::Path("create", path, ec);
  }
  // Sixteen names taken in a row: the last refusal says so.
  if (!f.IsOpen()) return base::Error::Path("create", path, ec);
  if (auto ec = f.WriteAll(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
    f.Close();
    // A partly written file is removed so no truncated image is left in the folder.
    platform::Remove(path);
    return base::Error::Path("write", path, ec);
  }
  if (auto ec = f.Close()) {
    platform::Remove(path);
    return base::Error::Path("close", path, ec);
  }
  return path;
}

}  // namespace ovelis::transport
