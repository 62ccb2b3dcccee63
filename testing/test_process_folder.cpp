// Every test process runs with a runtime folder of its own (a new 0700 folder under the
// temporary folder, named in XDG_RUNTIME_DIR), removed when the process ends. The
// special-flash lock file lives in the runtime folder: with one folder per process, the
// shards of a test binary and the test processes of other checkouts of the same user no
// longer wait for each other's lock, and a test that resets its own lock folder falls back
// to this one, not to the machine-wide default.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

class TestProcessFolder {
 public:
  TestProcessFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string name = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/qx-test-XXXXXX";
    // mkdtemp makes the folder with mode 0700, as a runtime folder must be.
    if (::mkdtemp(name.data()) == nullptr) return;
    m_folder = name;
    ::setenv("XDG_RUNTIME_DIR", m_folder.c_str(), 1);
  }
  ~TestProcessFolder() {
    if (m_folder.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
  }
  TestProcessFolder(const TestProcessFolder&) = delete;
  TestProcessFolder& operator=(const TestProcessFolder&) = delete;

 private:
  std::string m_folder;
};

const TestProcessFolder g_folder;

}  // namespace
