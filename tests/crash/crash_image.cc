// Reads the write log of crash_log_fs and rebuilds the disk as a power cut would leave it.
//
//   crash_image list LOG
//       one line per record: its index, kind (write, flush, discard, mark), offset and size,
//       and a mark's text;
//   crash_image build BASE LOG CUT MODE OUT
//       OUT is BASE with the records before index CUT applied as MODE says:
//         ordered   every write before the cut, in order (the device wrote all it was given);
//         flushed   only the writes before the last flush before the cut: the device's cache
//                   was lost, and with it every write since its last flush;
//         subset:N  as flushed, plus a pseudo-random half (seed N) of the writes after that
//                   flush: a cache that wrote back some of its blocks, in any order.
//       OUT is written sparse: blocks of zeros are left as holes.
//   crash_image each-flush BASE LOG FROM OUT COMMAND
//       walks the log once, keeping OUT as the disk so far, and at every flush from index FROM
//       on runs COMMAND (through the shell, with CRASH_RECORD set to the flush's index) on
//       OUT as the disk stood when that flush completed. Exits 1 when a command failed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "write_log.h"

namespace {

struct Entry {
  crash::LogRecord record;
  std::string payload;
};

bool ReadFile(const char* path, std::vector<char>* contents) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    std::perror(path);
    return false;
  }
  contents->clear();
  char buffer[1 << 16];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    contents->insert(contents->end(), buffer, buffer + got);
  }
  bool ok = !std::ferror(file);
  std::fclose(file);
  return ok;
}

// Reads every record of the log; a record cut short at the end (the log's writer stopped in
// the middle of it) is left out.
bool ReadLog(const char* path, std::vector<Entry>* entries) {
  std::vector<char> contents;
  if (!ReadFile(path, &contents)) {
    return false;
  }
  std::size_t at = 0;
  while (at + sizeof(crash::LogRecord) <= contents.size()) {
    Entry entry;
    std::memcpy(&entry.record, contents.data() + at, sizeof entry.record);
    at += sizeof entry.record;
    if (at + entry.record.length > contents.size()) {
      break;
    }
    entry.payload.assign(contents.data() + at, entry.record.length);
    at += entry.record.length;
    entries->push_back(std::move(entry));
  }
  return true;
}

const char* KindName(std::uint32_t kind) {
  switch (kind) {
    case crash::kLogWrite:
      return "write";
    case crash::kLogFlush:
      return "flush";
    case crash::kLogDiscard:
      return "discard";
    case crash::kLogMark:
      return "mark";
  }
  return "unknown";
}

int List(const char* logPath) {
  std::vector<Entry> entries;
  if (!ReadLog(logPath, &entries)) {
    return 1;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const crash::LogRecord& record = entries[i].record;
    std::printf("%zu %s %llu %llu", i, KindName(record.kind),
                static_cast<unsigned long long>(record.offset),
                static_cast<unsigned long long>(record.size));
    if (record.kind == crash::kLogMark) {
      std::printf(" %s", entries[i].payload.c_str());
    }
    std::printf("\n");
  }
  return 0;
}

void Apply(const Entry& entry, std::vector<char>* image) {
  const crash::LogRecord& record = entry.record;
  if (record.offset > image->size() || record.size > image->size() - record.offset) {
    return;
  }
  if (record.kind == crash::kLogWrite) {
    std::memcpy(image->data() + record.offset, entry.payload.data(), record.size);
  } else if (record.kind == crash::kLogDiscard) {
    std::memset(image->data() + record.offset, 0, record.size);
  }
}

bool WriteSparse(const char* path, const std::vector<char>& image) {
  int file = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (file < 0) {
    std::perror(path);
    return false;
  }
  constexpr std::size_t kBlock = 4096;
  static const char zeros[kBlock] = {};
  bool ok = ftruncate(file, static_cast<off_t>(image.size())) == 0;
  for (std::size_t at = 0; ok && at < image.size(); at += kBlock) {
    std::size_t length = std::min(kBlock, image.size() - at);
    if (std::memcmp(image.data() + at, zeros, length) == 0) {
      continue;
    }
    ok = pwrite(file, image.data() + at, length, static_cast<off_t>(at)) ==
         static_cast<ssize_t>(length);
  }
  if (close(file) != 0) {
    ok = false;
  }
  if (!ok) {
    std::perror(path);
  }
  return ok;
}

int Build(const char* basePath, const char* logPath, const char* cutText, const char* mode,
          const char* outPath) {
  std::vector<char> image;
  std::vector<Entry> entries;
  if (!ReadFile(basePath, &image) || !ReadLog(logPath, &entries)) {
    return 1;
  }
  std::size_t cut = std::strtoull(cutText, nullptr, 10);
  if (cut > entries.size()) {
    std::fprintf(stderr, "cut %zu is past the log's %zu records\n", cut, entries.size());
    return 1;
  }
  std::size_t lastFlush = 0;
  for (std::size_t i = 0; i < cut; ++i) {
    if (entries[i].record.kind == crash::kLogFlush) {
      lastFlush = i;
    }
  }
  bool subset = std::strncmp(mode, "subset:", 7) == 0;
  std::uint64_t seed = subset ? std::strtoull(mode + 7, nullptr, 10) : 0;
  if (std::strcmp(mode, "ordered") != 0 && std::strcmp(mode, "flushed") != 0 && !subset) {
    std::fprintf(stderr, "unknown mode %s\n", mode);
    return 2;
  }
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < cut; ++i) {
    bool take = std::strcmp(mode, "ordered") == 0 || i < lastFlush;
    if (!take && subset) {
      // xorshift64*: the same seed gives the same subset.
      state ^= state >> 12;
      state ^= state << 25;
      state ^= state >> 27;
      take = ((state * 0x2545F4914F6CDD1Dull) >> 63) != 0;
    }
    if (take) {
      Apply(entries[i], &image);
    }
  }
  return WriteSparse(outPath, image) ? 0 : 1;
}

int EachFlush(const char* basePath, const char* logPath, const char* fromText,
              const char* outPath, const char* command) {
  std::vector<char> image;
  std::vector<Entry> entries;
  if (!ReadFile(basePath, &image) || !ReadLog(logPath, &entries) ||
      !WriteSparse(outPath, image)) {
    return 1;
  }
  int file = open(outPath, O_WRONLY);
  if (file < 0) {
    std::perror(outPath);
    return 1;
  }
  std::size_t from = std::strtoull(fromText, nullptr, 10);
  int status = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const crash::LogRecord& record = entries[i].record;
    if (record.kind == crash::kLogWrite || record.kind == crash::kLogDiscard) {
      Apply(entries[i], &image);
      if (record.offset <= image.size() && record.size <= image.size() - record.offset &&
          pwrite(file, image.data() + record.offset, record.size,
                 static_cast<off_t>(record.offset)) != static_cast<ssize_t>(record.size)) {
        std::perror(outPath);
        close(file);
        return 1;
      }
    } else if (record.kind == crash::kLogFlush && i >= from) {
      std::string index = std::to_string(i);
      setenv("CRASH_RECORD", index.c_str(), 1);
      if (std::system(command) != 0) {
        status = 1;
      }
    }
  }
  close(file);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "list") == 0) {
    return List(argv[2]);
  }
  if (argc == 7 && std::strcmp(argv[1], "build") == 0) {
    return Build(argv[2], argv[3], argv[4], argv[5], argv[6]);
  }
  if (argc == 7 && std::strcmp(argv[1], "each-flush") == 0) {
    return EachFlush(argv[2], argv[3], argv[4], argv[5], argv[6]);
  }
  std::fprintf(stderr,
               "usage: %s list LOG\n"
               "       %s build BASE LOG CUT ordered|flushed|subset:SEED OUT\n"
               "       %s each-flush BASE LOG FROM OUT COMMAND\n",
               argv[0], argv[0], argv[0]);
  return 2;
}
