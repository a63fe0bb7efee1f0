// The pair driver: synchronises one source and destination pair of directory trees.
#ifndef TANDREL_MAIN_PAIR_DRIVER_H_
#define TANDREL_MAIN_PAIR_DRIVER_H_

// Scans both trees, runs the first pass (source to destination) and, unless the source
// begins with the one-way marker '!', the second pass (destination to source). A tree that
// cannot be read is reported and the pair abandoned. Both snapshots are released on every
// path; the strings stay the caller's.
void ProcessPair(const char* source, const char* destination);

#endif  // TANDREL_MAIN_PAIR_DRIVER_H_
