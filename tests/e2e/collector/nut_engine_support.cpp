/*
 * Builds a throwaway NUT setup for one test: the constructor makes a folder, writes four
 * configuration files into it, then starts dummy-ups and upsd on them. The environment and user
 * name passed to both programs tie them to that folder. The destructor stops both and deletes the
 * folder, logs included.
 */
#include "nut_engine_support.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <stdexcept>

#include "support/test_support.h"

namespace vorda::collector::e2e {
namespace fs = std::filesystem;

namespace {

std::string currentUser() {
  // The effective user owns the files written below; root is the fallback when that user has no
  // passwd entry.
  if (const passwd* pw = ::getpwuid(::geteuid())) return pw->pw_name;
  return "root";
}

void writeSecret(const fs::path& p, const std::string& text) {
  test::writeText(p, text);
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

}  // namespace

NutEngine::NutEngine(const std::string& seq) {
  // Directly under /tmp whatever TMPDIR says: the driver's socket path must stay short.
  std::string tmpl = "/tmp/vnut-XXXXXX";
  // mkdtemp replaces the X's inside tmpl itself, so dir_ is taken only after the call.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  const fs::path etc = dir_ / "etc", state = dir_ / "st";
  fs::create_directories(etc);
  fs::create_directories(state);
  fs::permissions(state, fs::perms::owner_all, fs::perm_options::replace);

  port_ = test::freeTcpPort();
  writeSecret(etc / "ups.conf",
              "[ups1]\n    driver = dummy-ups\n    port = ups1.seq\n    pollinterval = 1\n    desc = \"e2e\"\n");
  writeSecret(etc / "upsd.conf", "LISTEN 127.0.0.1 " + std::to_string(port_) + "\n");
  writeSecret(etc / "upsd.users", "[monuser]\n    password = e2e-only\n    upsmon primary\n");
  writeSecret(etc / "ups1.seq", seq);

  const std::map<std::string, std::string> env = {{"NUT_CONFPATH", etc.string()},
                                                  {"NUT_STATEPATH", state.string()}};

  const std::string user = currentUser();
  // -F keeps the program in the foreground, so the process held by the Child is the driver itself.
  driver_ = test::Child::start({"/lib/nut/dummy-ups", "-a", "ups1", "-u", user, "-F"}, dir_ / "driver.log",
                              dir_ / "driver.log", env);
  upsd_ = test::Child::start({"/lib/nut/upsd", "-u", user, "-F"}, dir_ / "upsd.log", dir_ / "upsd.log", env);
}

NutEngine::~NutEngine() {
  upsd_.stop();
  driver_.stop();
  // With ec, a filesystem error during cleanup does not throw out of the destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string NutEngine::logs() const {
  return "driver.log:\n" + test::readText(dir_ / "driver.log") + "upsd.log:\n" + test::readText(dir_ / "upsd.log");
}

}  // namespace vorda::collector::e2e
