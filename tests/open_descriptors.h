// The descriptors a POSIX test process holds open, so that a test of the real services can
// check that a case leaves none behind on any of its paths.
#ifndef TANDREL_TESTS_OPEN_DESCRIPTORS_H_
#define TANDREL_TESTS_OPEN_DESCRIPTORS_H_

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

// Each descriptor open now, as "number -> what it names", in the order of the numbers; the one
// that reads the list is left out. Empty where /proc/self/fd cannot be read.
inline std::vector<std::string> OpenDescriptors() {
  std::vector<std::string> open;
  DIR* list = opendir("/proc/self/fd");
  if (list == nullptr) {
    return open;
  }
  std::vector<int> numbers;
  while (struct dirent* item = readdir(list)) {
    if (item->d_name[0] == '.') {
      continue;
    }
    const int number = std::atoi(item->d_name);
    if (number != dirfd(list)) {
      numbers.push_back(number);
    }
  }
  closedir(list);
  std::sort(numbers.begin(), numbers.end());
  for (int number : numbers) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(number);
    const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
    open.push_back(std::to_string(number) + " -> " +
                   (length < 0 ? std::string("?") : std::string(target, length)));
  }
  return open;
}

#endif  // TANDREL_TESTS_OPEN_DESCRIPTORS_H_
