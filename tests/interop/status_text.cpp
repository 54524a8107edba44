// Prints the library's status text of each code given, one per line, so that
// the interop tests compare tool messages with the library's own texts (a
// sanitizer build's library cannot be loaded into the test interpreter).
#include <cstdio>
#include <cstdlib>

#include "http_auth.h"

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    std::printf("%s\n", http_auth_translated_error(static_cast<int>(std::strtol(argv[i], nullptr, 10))));
  }
  return 0;
}
