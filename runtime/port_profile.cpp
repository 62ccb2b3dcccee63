#include "runtime/port_functions.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "runtime/port_file.h"

namespace {

// Lines longer than this are read in pieces, each piece taken as a line of its own.
constexpr int kLineBytes = 1024;

class LineFile {
 public:
  // A settings file is outside input: a pipe at its name is not waited on.
  explicit LineFile(const char* path) {
    const int fd = OpenRegularFileForReading(path, true);
    if (fd >= 0 && (m_pFile = ::fdopen(fd, "r")) == nullptr) ::close(fd);
  }
  ~LineFile() {
    if (m_pFile != nullptr) {
      std::fclose(m_pFile);
    }
  }
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  bool IsOpen() const { return m_pFile != nullptr; }
  bool Next(char* line) { return std::fgets(line, kLineBytes, m_pFile) != nullptr; }

 private:
  std::FILE* m_pFile = nullptr;
};

// Case-insensitive equality of text[0, length) and the whole of name.
bool EqualsIgnoringCase(const char* text, std::size_t length, const char* name) {
  return std::strlen(name) == length && ::strncasecmp(text, name, length) == 0;
}

}  // namespace

int GetPrivateProfileString(const char* section, const char* key, const char* /*defaultText*/,
                            char* buffer, int size, const char* path) {
  if (buffer == nullptr || size <= 0) {
    return 0;
  }
  buffer[0] = '\0';
  if (section == nullptr || key == nullptr) {
    return 0;
  }
  LineFile file(path);
  if (!file.IsOpen()) {
    return 0;
  }

  bool inSection = false;
  char line[kLineBytes];
  while (file.Next(line)) {
    if (line[0] == ';') {
      continue;
    }
    if (char* comment = std::strchr(line, ';')) {
      *comment = '\0';
    }
    if (line[0] == '[') {
      if (const char* close = std::strchr(line, ']')) {
        inSection = EqualsIgnoringCase(line + 1, static_cast<std::size_t>(close - line - 1), section);
        continue;
      }
    }
    if (!inSection) {
      continue;
    }
    char* equals = std::strchr(line, '=');
    if (equals == nullptr) {
      continue;
    }
    // The key is compared untrimmed: "key =" does not name "key".
    if (!EqualsIgnoringCase(line, static_cast<std::size_t>(equals - line), key)) {
      continue;
    }
    char* value = equals + 1;
    std::size_t length = std::strlen(value);
    while (length > 0 && std::strchr(" \t\r\n", value[length - 1]) != nullptr) {
      --length;
    }
    if (length > static_cast<std::size_t>(size) - 1) {
      length = static_cast<std::size_t>(size) - 1;
    }
    std::memcpy(buffer, value, length);
    buffer[length] = '\0';
    break;
  }
  return static_cast<int>(std::strlen(buffer));
}

int GetPrivateProfileInt(const char* section, const char* key, int defaultValue,
                         const char* path) {
  char value[1024];
  if (GetPrivateProfileString(section, key, "", value, sizeof value, path) == 0) {
    return defaultValue;
  }
  return static_cast<int>(std::strtol(value, nullptr, 10));
}
