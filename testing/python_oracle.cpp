#include "testing/python_oracle.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace qx::testing {

std::string RunPython(const std::string& script, const std::vector<std::string>& args, bool& ok) {
  ok = false;
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  std::vector<std::string> words = {"python3", "-c", script};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::execvp("python3", argv.data());
    ::_exit(127);
  }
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
