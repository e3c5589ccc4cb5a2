// The log file with one rotated generation: a write that would pass `max` first moves the file
// to "<path>.1" (replacing it) and starts a new one.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "logging/logger.h"
#include "platform/files.h"

namespace ovelis::logging {

constexpr std::int64_t kMaxLogSize = 2 * 1024 * 1024;

class RotatingFile final : public Writer {
 public:
  // Creates the parent folder (0700) and opens `path` for appending (created 0600).
  static base::Result<std::shared_ptr<RotatingFile>> New(std::string path, std::int64_t max);
  ~RotatingFile() override;

  // Count of bytes written and the write's error.
  std::pair<std::int64_t, base::Error> WriteBytes(std::string_view b);
  bool Write(std::string_view line) override { return !WriteBytes(line).second; }
  base::Error Close();
  std::int64_t Size() const;

 private:
  RotatingFile(std::string path, std::int64_t max, platform::File f, std::int64_t size)
      : path_(std::move(path)), max_(max), f_(std::move(f)), size_(size) {}
  void rotate();  // mu_ held

  mutable std::mutex mu_;  // serialises WriteBytes, rotate and Close
  std::string path_;
  std::int64_t max_;
  platform::File f_;  // closed after a failed reopen
  std::int64_t size_;
};

// The invalid-file error writes report when there is no open file.
extern const base::Error ErrInvalidFile;

}  // namespace ovelis::logging
