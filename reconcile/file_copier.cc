#include "reconcile/file_copier.h"

#include "platform/console.h"

bool CopyFileWithTime(const char* sourcePath, const char* targetPath, platform::ReplaceMode mode,
                      FileIdentity seenTarget) {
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
  FileIdentity sourceBefore = 0;
  bool copied = platform::GetFileIdentity(source, &sourceBefore) == 0;

  int target = copied ? platform::BeginReplacement(targetPath, source, mode, seenTarget) : -1;
  if (target <= 0) {
    platform::CloseFile(source);
    platform::ReleaseMemory(heapBuffer);
    return false;
  }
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
  // A source appended to, cut short or rewritten while it was read gave a copy that is none
  // of its versions: it is dropped, and the next run copies the source again.
  FileIdentity sourceAfter = 0;
  if (copied &&
      (platform::GetFileIdentity(source, &sourceAfter) != 0 || sourceAfter != sourceBefore)) {
    copied = false;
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
  int committed = platform::CommitReplacement(target, targetPath);
  if (committed < 0) {
    return false;
  }
  if (committed > 0) {
    stampCarried = false;
  }
  if (!stampCarried) {
    PrintProblem({"Couldn't update the date and time of target file."});
  }
  return true;
}
