/*
 * Starts python3 as a child process and gathers what it prints through a pipe. The INI reader
 * rests on that: it passes a small script, then splits the printed text back into keys and values.
 * Failure is told through `ok` alone, so text printed before a failure still comes back and
 * callers must look at `ok` first.
 */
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
  // The actions run in the child in this order: standard output must take over the write end
  // before both original descriptors are closed.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
  pid_t child = -1;
  if (::posix_spawnp(&child, interpreter, &actions, nullptr, argv.data(), environ) != 0) child = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  // The parent has closed its own write end, without which read would not report the end. Reading
  // comes before waitpid because a child that fills the pipe blocks until someone empties it.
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
  // A child ended by a signal fails WIFEXITED, so it counts as a failure like a non-zero status.
  if (child > 0 && ::waitpid(child, &status, 0) == child) ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

std::map<std::string, std::string> ReadIniSection(const std::string& path, const std::string& section, bool& ok) {
  // The raw string leaves \x1f for Python to interpret. With that separator a value may itself
  // contain '=' or ':'.
  static const char* kScript = R"(
import configparser, sys
parser = configparser.ConfigParser(interpolation=None, strict=True)
parser.optionxform = str
with open(sys.argv[1], encoding='ascii') as f:
    parser.read_file(f)
for key, value in parser.items(sys.argv[2]):
    print('%s\x1f%s' % (key, value))
)";
  const std::string out = RunPython(kScript, {path, section}, ok);
  std::map<std::string, std::string> keys;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    const std::string line = out.substr(start, end - start);
    const std::size_t a = line.find('\x1f');
    if (a != std::string::npos) keys[line.substr(0, a)] = line.substr(a + 1);
    // A last line without a newline ends the loop here.
    start = end == std::string::npos ? out.size() : end + 1;
  }
  return keys;
}

}  // namespace qx::testing
