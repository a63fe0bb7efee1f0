// Makes the synthetic trees of the benchmark, with repeatable contents and even-second stamps.
//
//   make_tree make DIR DIRS FILES MIN MAX SEED
//       DIR gets DIRS subdirectories dNNNN, each with FILES files fNNNN.dat (DIRS 0: the files
//       go straight into DIR). Each file has MIN..MAX bytes of pseudo-random contents and a
//       modification time on an even second, all decided by SEED and the file's number alone.
//   make_tree touch DIR DIRS FILES STEP OFFSET TIME
//       Sets the modification time of every STEP-th file, starting at number OFFSET, to TIME
//       (seconds since the epoch), as a user's edit would.
//   make_tree dirs DIR FILES
//       Makes in DIR an empty directory under each name that "make DIR 0 FILES" gives a file,
//       so that every name is a file on one side of a pair and a directory on the other.
//
// Only the C++ standard library and POSIX calls; built by bench/run.sh.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The first even second of 2021-01-01 UTC; stamps spread over the following days.
constexpr std::int64_t kBaseTime = 1609459200;

std::uint64_t Mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

int Width(long count) {
  int width = 3;
  for (long limit = 1000; count > limit; limit *= 10) {
    ++width;
  }
  return width;
}

// "/" + prefix + number padded with zeros to `width` digits + suffix.
std::string Numbered(const char* prefix, long number, int width, const char* suffix) {
  std::string digits = std::to_string(number);
  if (digits.size() < static_cast<std::size_t>(width)) {
    digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
  }
  return std::string("/") + prefix + digits + suffix;
}

std::string DirPath(const std::string& root, long dirs, long files, long number) {
  return root + Numbered("d", number / files, Width(dirs), "");
}

std::string FilePath(const std::string& root, long dirs, long files, long number) {
  if (dirs == 0) {
    return root + Numbered("f", number, Width(files), ".dat");
  }
  return DirPath(root, dirs, files, number) + Numbered("f", number % files, Width(files), ".dat");
}

void Die(const std::string& what) {
  std::fprintf(stderr, "make_tree: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void SetTime(const std::string& path, std::int64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    Die(path);
  }
}

void Make(const std::string& root, long dirs, long files, long minSize, long maxSize,
          std::uint64_t seed) {
  if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
    Die(root);
  }
  std::vector<std::uint64_t> buffer(static_cast<std::size_t>(maxSize / 8 + 1));
  long total = dirs == 0 ? files : dirs * files;
  for (long number = 0; number < total; ++number) {
    if (dirs != 0 && number % files == 0) {
      std::string dirPath = DirPath(root, dirs, files, number);
      if (mkdir(dirPath.c_str(), 0755) != 0 && errno != EEXIST) {
        Die(dirPath);
      }
    }
    std::uint64_t state = Mix(seed * 0x100000001B3ull + static_cast<std::uint64_t>(number));
    long size = minSize + static_cast<long>(state % static_cast<std::uint64_t>(maxSize - minSize + 1));
    for (std::size_t word = 0; word * 8 < static_cast<std::size_t>(size); ++word) {
      state = Mix(state);
      buffer[word] = state;
    }
    std::string path = FilePath(root, dirs, files, number);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
      Die(path);
    }
    if (write(fd, buffer.data(), static_cast<std::size_t>(size)) != size) {
      Die(path);
    }
    close(fd);
    SetTime(path, kBaseTime + 2 * static_cast<std::int64_t>(Mix(state) % 400000));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && std::strcmp(argv[1], "make") == 0) {
    Make(argv[2], std::atol(argv[3]), std::atol(argv[4]), std::atol(argv[5]), std::atol(argv[6]),
         std::strtoull(argv[7], nullptr, 10));
    return 0;
  }
  if (argc == 8 && std::strcmp(argv[1], "touch") == 0) {
    long dirs = std::atol(argv[3]);
    long files = std::atol(argv[4]);
    long step = std::atol(argv[5]);
    long total = dirs == 0 ? files : dirs * files;
    std::int64_t seconds = std::atoll(argv[7]);
    for (long number = std::atol(argv[6]); number < total; number += step) {
      SetTime(FilePath(argv[2], dirs, files, number), seconds);
    }
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "dirs") == 0) {
    long files = std::atol(argv[3]);
    if (mkdir(argv[2], 0755) != 0 && errno != EEXIST) {
      Die(argv[2]);
    }
    for (long number = 0; number < files; ++number) {
      std::string path = FilePath(argv[2], 0, files, number);
      if (mkdir(path.c_str(), 0755) != 0) {
        Die(path);
      }
    }
    return 0;
  }
  std::fprintf(stderr,
               "usage: make_tree make DIR DIRS FILES MIN MAX SEED\n"
               "       make_tree touch DIR DIRS FILES STEP OFFSET TIME\n"
               "       make_tree dirs DIR FILES\n");
  return 2;
}
