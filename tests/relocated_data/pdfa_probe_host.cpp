// Loads the probe module named by argv[1], has it write a PDF/A document to argv[2] and
// prints the data folder it used; the exit status is the probe's result (0: written).

#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MODULE OUTPUT.pdf\n", argv[0]);
    return 2;
  }
  void* module = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 2;
  }
  using Probe = int (*)(const char*, char*, int);
  const auto probe = reinterpret_cast<Probe>(::dlsym(module, "QxProbeWritePdfA"));
  if (probe == nullptr) {
    std::fprintf(stderr, "no probe in %s\n", argv[1]);
    return 2;
  }
  char folder[4096] = {};
  const int rc = probe(argv[2], folder, sizeof folder);
  std::printf("%s\n", folder);
  return rc == 0 ? 0 : 1;
}
