#include "base/fs.h"


#include "platform/files.h"

namespace ovelis::base {

namespace {

// A drive ("C:") or a share cannot be made on Windows and may refuse with access denied.
bool madeAlready([[maybe_unused]] const std::string& dir) {
#ifdef _WIN32
  return platform::Exists(dir);
#else
  return false;
#endif
}

}  // namespace

Error MkdirAll(const std::string& dir, unsigned mode) {
  if (dir.empty()) return {};
  platform::FileInfo st;
  const auto notDir = std::make_error_code(std::errc::not_a_directory);
  if (!platform::Stat(dir, st)) {
    if (st.kind == platform::FileKind::kDirectory) return {};
    return Error::Path("mkdir", dir, notDir);
  }
  std::size_t pos = 0;
  for (;;) {
    pos = dir.find_first_of(kSeparators, pos + 1);
    std::string cur = dir.substr(0, pos);
    if (!cur.empty()) {
      if (auto ec = platform::MakeDir(cur, mode); ec && ec != std::errc::file_exists && !madeAlready(cur)) {
        return Error::Path("mkdir", cur, ec);
      }
    }
    if (pos == std::string::npos) break;
  }
  if (auto ec = platform::Stat(dir, st)) return Error::Path("mkdir", dir, ec);
  if (st.kind != platform::FileKind::kDirectory) return Error::Path("mkdir", dir, notDir);
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view content, std::string_view what, unsigned mode) {
  std::string tmp = path + ".tmp";
  auto fail = [&](const char* op, std::error_code ec) {
    return Error::Wrap(std::string("write tmp ") + std::string(what), Error::Path(op, tmp, ec));
  };
  // Writers of the same name (two stores, two processes) share one ".tmp": each takes an exclusive
  // lock on it and truncates only after checking that the locked file is still the one named
  // ".tmp" (a writer that held the lock before may have renamed it into place meanwhile).
  platform::File f;
  platform::OpenOptions opts;
  opts.write = opts.create = opts.noFollow = true;
  opts.mode = mode;
  for (int attempt = 0;; ++attempt) {
    std::error_code ec;
    f = platform::File::Open(tmp, opts, ec);
    if (ec) return fail("open", ec);
    if (auto lec = f.LockExclusive()) return fail("lock", lec);
    platform::FileInfo held, named;
    if (!f.Info(held) && !platform::Stat(tmp, named, /*followLinks=*/false) && held.id == named.id) break;
    f.Close();
    if (attempt >= 1000) return fail("lock", std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  if (auto ec = f.Truncate(0)) return fail("truncate", ec);
  (void)f.SetMode(mode);  // an older .tmp may have had looser bits
  if (auto ec = f.WriteAll(content)) {
    platform::Remove(tmp);
    return fail("write", ec);
  }
  if (auto ec = f.Sync()) {
    platform::Remove(tmp);
    return fail("sync", ec);
  }
  // Renamed while the lock is still held, so no other writer truncates the file in between.
  if (auto ec = platform::Rename(tmp, path)) {
    platform::Remove(tmp);
    std::string ctx = "rename " + tmp + " " + path;
    return Error::Wrap(std::string("rename ") + std::string(what), Error::Wrap(ctx, Error::FromErrno(ec.value())));
  }
  return {};  // the data is already synced; a late close error changes nothing on disk
}

Result<std::string> ReadFile(const std::string& path) {
  std::error_code ec;
  platform::OpenOptions opts;
  opts.read = true;
  platform::File f = platform::File::Open(path, opts, ec);
  if (ec) return Error::Path("open", path, ec);
  std::string out;
  char buf[65536];
  for (;;) {
    std::size_t n = f.Read(buf, sizeof buf, ec);
    if (ec) return Error::Path("read", path, ec);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && std::string_view(kSeparators).find(out.back()) == std::string_view::npos) {
    out.push_back(kSeparators[0]);
  }
  out.append(b);
  return out;
}

}  // namespace ovelis::base
