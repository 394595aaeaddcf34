#pragma once
// A portal client that sends nothing: it records each request and answers from a script.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "portal/portal.h"

namespace vorda::test {

class ScriptedPortal : public portal::PortalClient {
 public:
  struct Sent {
    portal::Request request;
    std::string base;
    std::string body;
  };
  using Script = std::function<Result<portal::Answer>(const Sent&)>;

  // The default address only tells callers that a portal is configured; nothing is sent to it.
  explicit ScriptedPortal(std::string defaultBase = "https://portal.test") : PortalClient(settingsFor(defaultBase)) {}
  static portal::PortalSettings settingsFor(std::string defaultBase) {
    portal::PortalSettings s;
    s.defaultBaseURL = std::move(defaultBase);
    return s;
  }

  static portal::Answer answerOf(long status, std::string body) {
    portal::Answer a;
    a.status = status;
    a.body = std::move(body);
    return a;
  }

  // Answers with this status and body until told otherwise.
  void answer(long status, std::string body) {
    std::lock_guard lk(mu_);
    script_ = [status, body](const Sent&) -> Result<portal::Answer> { return answerOf(status, body); };
  }
  void script(Script s) {
    std::lock_guard lk(mu_);
    script_ = std::move(s);
  }

  Result<portal::Answer> Send(portal::Request request, std::string_view base, std::string_view body) override {
    Sent s{request, std::string(base), std::string(body)};
    Script sc;
    {
      std::lock_guard lk(mu_);
      sent_.push_back(s);
      sc = script_;
    }
    if (!sc) return answerOf(200, "{}");
    return sc(s);
  }

  std::vector<Sent> sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  Script script_;
  std::vector<Sent> sent_;
};

}  // namespace vorda::test
