// What a flush per line costs: writes COUNT lines shaped like the program's "Adding file ..."
// lines to standard output, through stdio as the program's console does (its pieces, a
// newline), either with a flush after every line or with stdio's own buffering only.
//
//   line_cost flush COUNT
//   line_cost buffered COUNT
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "flush") != 0 && std::strcmp(argv[1], "buffered") != 0)) {
    std::fprintf(stderr, "usage: line_cost flush|buffered COUNT\n");
    return 2;
  }
  bool flushEachLine = std::strcmp(argv[1], "flush") == 0;
  long count = std::atol(argv[2]);
  for (long number = 0; number < count; ++number) {
    std::string path = "/tmp/tandrel-bench/dst/d" + std::to_string(number / 100) + "/f" +
                       std::to_string(number % 100) + ".dat";
    std::fputs("Adding file ", stdout);
    std::fputs(path.c_str(), stdout);
    std::fputs(".", stdout);
    std::fputc('\n', stdout);
    if (flushEachLine) {
      std::fflush(stdout);
    }
  }
  std::fflush(stdout);
  return 0;
}
