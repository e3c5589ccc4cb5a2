// The single-instance lock: an exclusive lock on byte 0 of "helper.lock", held for the life of
// the open file.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "platform/files.h"

namespace ovelis::lifecycle {

// "another helper instance is already running"; compare with Is.
extern const base::Error ErrAnotherInstance;

class Lock {
 public:
  Lock() = default;
  Lock(Lock&& o) noexcept : f_(std::move(o.f_)), Degraded(std::move(o.Degraded)) {}
  Lock& operator=(Lock&& o) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() { Release(); }

  // Unlocks and closes; safe to call twice or on an empty lock.
  void Release();
  bool Held() const { return f_.IsOpen(); }

 private:
  friend base::Result<Lock> AcquireLock(const std::string&, std::chrono::milliseconds);
  platform::File f_;

 public:
  // Empty when the lock is held; otherwise why the file could not be locked.
  base::Error Degraded;
};

// Opens (creating, 0600) helper.lock, retries the lock every 100 ms until `wait` passes, then
// writes the process id. Errors: "open lock: %w", ErrAnotherInstance.
base::Result<Lock> AcquireLock(const std::string& dataDir, std::chrono::milliseconds wait = std::chrono::seconds(5));

// The holder's pid from helper.lock; found only for a positive decimal number.
std::pair<int, bool> LockedPID(const std::string& dataDir);

}  // namespace ovelis::lifecycle
