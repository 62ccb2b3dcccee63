#include "testing/python_oracle.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace qx::testing {

std::string RunPython(const std::string& script, const std::vector<std::string>& args, bool& ok) {
  ok = false;
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  // The system interpreter first: the packages the set-up script installs (numpy, colour
  // math) belong to it, and a python3 earlier on PATH may lack them.
  const char* interpreter = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  std::vector<std::string> words = {interpreter, "-c", script};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // Spawned, not forked: copying a sanitized test process's mappings took seconds.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
  pid_t child = -1;
  if (::posix_spawnp(&child, interpreter, &actions, nullptr, argv.data(), environ) != 0) child = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  if (child > 0 && ::waitpid(child, &status, 0) == child) ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

}  // namespace qx::testing
