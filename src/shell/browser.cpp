/*
 * Starts an external program without a shell, and checks whether a link may be opened and whether
 * a display is there. launchDetached resolves the program, forks twice and waits only for the
 * middle process, so success means the second fork worked, not that the program ran. It calls
 * neither check, so a caller that needs them makes them first. No state is kept between calls.
 */
#include "shell/browser.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/unique_fd.h"

extern char** environ;

namespace vorda::shell {

namespace {

// The program's path: as given when it holds a slash, else the first executable on PATH.
std::string resolveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr && *env != '\0' ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // An empty entry, as in "/a::/b", is skipped rather than taken as the current directory.
    if (!dir.empty()) {
      std::string candidate = fmt::format("{}/{}", dir, name);
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return {};
}

}  // namespace

Status launchDetached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return fail("nothing to start");
  const std::string program = resolveProgram(argv[0]);
  if (program.empty()) return fail(fmt::format("{} is not installed", argv[0]));
  // Everything the children need is prepared before fork: after it only async-signal-safe calls.
  std::vector<char*> args;
  // The pointers borrow argv's strings, and execve needs the closing null, hence the extra slot.
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  platform::UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull) return fail(fmt::format("open /dev/null: {}", std::strerror(errno)));

  pid_t child = ::fork();
  if (child < 0) return fail(fmt::format("fork: {}", std::strerror(errno)));
  if (child == 0) {
    // Middle child: a new session, then the real program in a grandchild that init reaps.
    ::setsid();
    pid_t grand = ::fork();
    // _exit skips the exit handlers and stdio buffers copied from the parent; 127 reports a failed
    // second fork.
    if (grand != 0) ::_exit(grand < 0 ? 127 : 0);
    ::dup2(devnull.get(), 0);
    ::dup2(devnull.get(), 1);
    ::dup2(devnull.get(), 2);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::execve(program.c_str(), args.data(), environ);
    ::_exit(127);
  }
  devnull.reset();
  int status = 0;
  // Returns soon, since the middle child exits right after its fork; a signal only restarts the
  // wait.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return fail(fmt::format("waitpid: {}", std::strerror(errno)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(fmt::format("could not start {}", argv[0]));
  return {};
}

Status checkExternalLink(std::string_view url) {
  if (url.size() > 2048) return fail("link is too long");
  constexpr std::string_view kScheme = "https://";
  // At least one byte must follow the scheme, which keeps rest.front() below valid.
  if (url.size() <= kScheme.size()) return fail("only https links can be opened");
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return fail("only https links can be opened");
  }
  // Unsigned, so that UTF-8 bytes from 0x80 up don't compare as negative and get refused.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return fail("link holds blanks or control characters");
  }
  const std::string_view rest = url.substr(kScheme.size());
  const char first = rest.front();
  if (first == '/' || first == '?' || first == '#' || first == '@' || first == ':') return fail("link has no host");
  return {};
}

bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

}  // namespace vorda::shell
