// A responder that records what it is asked to publish and can be told to fail or to never
// finish a shutdown.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "discovery/responder.h"

namespace ovelis::discovery {

class FakeResponder final : public Responder {
 public:
  ~FakeResponder() override { Release(); }

  base::Result<std::shared_ptr<ResponderHandle>> Register(const ServiceRegistration& reg) override {
    std::lock_guard<std::mutex> l(c_->mu);
    ++c_->attempts;
    if (c_->failures > 0) {
      --c_->failures;
      return base::Error::New("fake responder: no network");
    }
    c_->regs.push_back(reg);
    return std::shared_ptr<ResponderHandle>(std::make_shared<handle>(c_));
  }

  void FailNext(int n) {
    std::lock_guard<std::mutex> l(c_->mu);
    c_->failures = n;
  }
  // Shutdowns block until Release.
  void Stick() {
    std::lock_guard<std::mutex> l(c_->mu);
    c_->stuck = true;
  }
  void Release() {
    std::lock_guard<std::mutex> l(c_->mu);
    c_->stuck = false;
    c_->cv.notify_all();
  }
  std::vector<ServiceRegistration> Registrations() const {
    std::lock_guard<std::mutex> l(c_->mu);
    return c_->regs;
  }
  int Attempts() const {
    std::lock_guard<std::mutex> l(c_->mu);
    return c_->attempts;
  }
  int Shutdowns() const {
    std::lock_guard<std::mutex> l(c_->mu);
    return c_->shutdowns;
  }

 private:
  // Shared with the handles, which may outlive the responder on an abandoned shutdown thread.
  struct core {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<ServiceRegistration> regs;
    int attempts = 0;
    int failures = 0;
    int shutdowns = 0;
    bool stuck = false;
  };
  class handle final : public ResponderHandle {
   public:
    explicit handle(std::shared_ptr<core> c) : c_(std::move(c)) {}
    void Shutdown() override {
      std::unique_lock<std::mutex> l(c_->mu);
      if (shut_) return;
      shut_ = true;
      ++c_->shutdowns;
      c_->cv.wait(l, [&] { return !c_->stuck; });
    }

   private:
    std::shared_ptr<core> c_;
    bool shut_ = false;  // guarded by c_->mu
  };

  std::shared_ptr<core> c_ = std::make_shared<core>();
};

}  // namespace ovelis::discovery
