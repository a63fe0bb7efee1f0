// The write log of a block device, as the log file system records it and the image builder
// reads it: one record per write, flush, discard and mark, in the order they reached the
// device. Each record is a `LogRecord` header followed by `length` bytes: the data of a write,
// the text of a mark, nothing for a flush or a discard.
#ifndef TANDREL_TESTS_CRASH_WRITE_LOG_H_
#define TANDREL_TESTS_CRASH_WRITE_LOG_H_

#include <cstdint>

namespace crash {

enum LogKind : std::uint32_t {
  kLogWrite = 1,    // `length` bytes written at `offset`
  kLogFlush = 2,    // the device's cache flushed: every write before it is on the medium
  kLogDiscard = 3,  // `size` bytes at `offset` given back; they read as zeros
  kLogMark = 4,     // a label from the test (a moment of the run), `length` bytes of text
};

struct LogRecord {
  std::uint32_t kind;
  std::uint32_t length;  // bytes that follow the header
  std::uint64_t offset;
  std::uint64_t size;  // bytes written or discarded
};

}  // namespace crash

#endif  // TANDREL_TESTS_CRASH_WRITE_LOG_H_
