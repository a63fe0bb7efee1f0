// Who a directory is on Windows, whatever path leads to it: the serial number of its volume
// and its file ID, in the forms the system gives them, and the rules by which two are told the
// same. Pure, so that the rules are tested on every system; the Windows services fill the keys.
#ifndef TANDREL_PLATFORM_DIRECTORY_KEY_H_
#define TANDREL_PLATFORM_DIRECTORY_KEY_H_

#include <cstdint>

namespace platform {

struct DirectoryKey {
  // What GetFileInformationByHandle tells: a 32-bit serial number and a 64-bit file index,
  // which a directory listing that reports file IDs gives too.
  std::uint32_t volume = 0;
  std::uint64_t fileIndex = 0;
  // What FILE_ID_INFO tells where the system gives it: a 64-bit serial number and a 128-bit
  // file ID (low half, high half), the only unique one on a file system whose IDs take more
  // than 64 bits (ReFS).
  bool extended = false;
  std::uint64_t extendedVolume = 0;
  std::uint64_t fileIdLow = 0;
  std::uint64_t fileIdHigh = 0;
};

// True when the two keys are one directory: by the 128-bit forms where both have them, else by
// the 64-bit ones.
inline bool IsSameDirectory(const DirectoryKey& one, const DirectoryKey& other) {
  if (one.extended && other.extended) {
    return one.extendedVolume == other.extendedVolume && one.fileIdLow == other.fileIdLow &&
           one.fileIdHigh == other.fileIdHigh;
  }
  return one.volume == other.volume && one.fileIndex == other.fileIndex;
}

// True when a directory that a listing reports with the 64-bit file ID `listed` may be the
// directory of `key`, so that it is to be opened and its key compared; false only where the
// listed ID rules that out. An ID of 0 or of all ones is none (a listing without IDs, a file
// system that gives none); a key whose 128-bit ID does not fit in 64 bits is never ruled out,
// as no 64-bit ID is known to stand for it.
inline bool MayBeDirectory(std::uint64_t listed, const DirectoryKey& key) {
  return listed == 0 || listed == ~std::uint64_t{0} || listed == key.fileIndex ||
         (key.extended && (key.fileIdHigh != 0 || listed == key.fileIdLow));
}

}  // namespace platform

#endif  // TANDREL_PLATFORM_DIRECTORY_KEY_H_
