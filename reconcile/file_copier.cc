#include "reconcile/file_copier.h"

#include "platform/console.h"

bool CopyFileWithTime(const char* sourcePath, const char* targetPath, platform::ReplaceMode mode) {
  unsigned char fallbackBuffer[kFallbackBlockSize];
  auto* heapBuffer = static_cast<unsigned char*>(platform::AllocateMemory(kCopyBlockSize));
  unsigned char* buffer = heapBuffer != nullptr ? heapBuffer : fallbackBuffer;
  const unsigned blockSize = heapBuffer != nullptr ? kCopyBlockSize : kFallbackBlockSize;

  int source = platform::OpenRegularNoFollow(sourcePath);
  if (source <= 0) {
    platform::ReleaseMemory(heapBuffer);
    return false;
  }
  // The stamp is taken before the bytes, so that a source changed during the copy is never
  // marked as synchronised with contents it no longer has: the next run copies it again.
  FileStamp stamp;
  bool stampCarried = platform::GetFileStamp(source, &stamp) == 0;

  int target = platform::BeginReplacement(targetPath, source, mode);
  if (target <= 0) {
    platform::CloseFile(source);
    platform::ReleaseMemory(heapBuffer);
    return false;
  }
  bool copied = true;
  for (;;) {
    long got = platform::ReadFile(source, buffer, blockSize);
    if (got == 0) {
      break;
    }
    if (got < 0 || platform::WriteFile(target, buffer, static_cast<std::size_t>(got)) != got) {
      copied = false;
      break;
    }
  }
  platform::CloseFile(source);
  platform::ReleaseMemory(heapBuffer);
  if (!copied) {
    platform::AbandonReplacement(target);
    return false;
  }
  if (stampCarried && platform::SetFileStamp(target, stamp) != 0) {
    stampCarried = false;
  }
  if (platform::CommitReplacement(target, targetPath) != 0) {
    return false;
  }
  if (!stampCarried) {
    PrintProblem({"Couldn't update the date and time of target file."});
  }
  return true;
}
