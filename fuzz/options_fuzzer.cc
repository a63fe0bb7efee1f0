// Fuzz target of the options-file reader: arbitrary bytes read as an options file must give
// exactly the pairs and the message that a plain model of the format predicts, with every name
// in a block of its length plus one that ends in its terminator, and no block left behind.
// Each input is read twice: with all storage granted, then with one allocation refused.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_platform.h"
#include "options/options_reader.h"
#include "options/text_stream.h"
#include "options/tokenizer.h"
#include "platform/console.h"

namespace {

using Pair = std::pair<std::string, std::string>;

constexpr char kPrimaryError[] =
    "\nError in options file:\n Could not retrieve primary filename.\n";
constexpr char kSecondaryError[] =
    "\nError in options file:\n Could not retrieve secondary filename.\n";

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "options fuzzer: %s\n", what);
  std::abort();
}

// The names of a file, read the simple way: text mode ends the file at a Ctrl-Z and reads a
// CR LF pair as one LF; names are the runs of characters other than '=', LF and CR.
std::vector<std::string> ModelNames(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> names;
  std::string name;
  for (std::size_t i = 0; i < size && data[i] != 0x1A; ++i) {
    char c = static_cast<char>(data[i]);
    if (c == '=' || c == '\n' || c == '\r') {
      if (!name.empty()) {
        names.push_back(name);
        name.clear();
      }
    } else {
      name.push_back(c);
    }
  }
  if (!name.empty()) {
    names.push_back(name);
  }
  return names;
}

struct Outcome {
  std::vector<Pair> pairs;
  std::string messages;
};

// What the reader must do with `names` when the allocation numbered `failing` (from 1; 0 for
// none) is refused. Every name takes one allocation, in order; a name too long to count takes
// none and fails like one refused; a name holding a zero byte takes one and is refused too.
Outcome ModelOutcome(const std::vector<std::string>& names, int failing) {
  Outcome outcome;
  for (std::size_t i = 0; i < names.size(); ++i) {
    bool refused = names[i].size() > static_cast<std::size_t>(kMaxNameLength) ||
                   names[i].find('\0') != std::string::npos ||
                   static_cast<int>(i) + 1 == failing;
    if (refused) {
      outcome.messages = i % 2 == 0 ? kPrimaryError : kSecondaryError;
      return outcome;
    }
    if (i % 2 == 1) {
      outcome.pairs.emplace_back(names[i - 1], names[i]);
    }
  }
  if (names.size() % 2 == 1) {
    outcome.messages = kSecondaryError;
  }
  return outcome;
}

std::vector<Pair>* receivedPairs = nullptr;

// A name as the reader hands it over: a live block that holds the name and its terminator and
// nothing more. The name is taken at the block's full length, so a NUL inside it shows.
std::string CheckedName(const char* name) {
  if (name == nullptr) {
    Fail("a null name handed over");
  }
  std::size_t size = FuzzBlockSize(name);
  if (size == 0) {
    Fail("a name handed over that is not a live block");
  }
  if (size < 2) {
    Fail("an empty name handed over");
  }
  if (name[size - 1] != '\0') {
    Fail("a name handed over without its terminator");
  }
  return std::string(name, size - 1);
}

void RecordPair(const char* source, const char* destination) {
  if (FuzzLiveBlocks() != 2) {
    Fail("the reader holds other blocks than the two names of its pair");
  }
  receivedPairs->emplace_back(CheckedName(source), CheckedName(destination));
}

Outcome Read(const std::uint8_t* data, std::size_t size, int failing) {
  Outcome outcome;
  receivedPairs = &outcome.pairs;
  CaptureConsole(&outcome.messages);
  FuzzFailAllocation(failing);
  TextStream stream(std::string(reinterpret_cast<const char*>(data), size));
  ReadOptions(stream, RecordPair);
  CaptureConsole(nullptr);
  receivedPairs = nullptr;
  if (FuzzLiveBlocks() != 0) {
    Fail("a name was not released");
  }
  return outcome;
}

void Compare(const Outcome& got, const Outcome& expected) {
  if (got.pairs != expected.pairs) {
    Fail("the pairs differ from the model");
  }
  if (got.messages != expected.messages) {
    Fail("the messages differ from the model");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> names = ModelNames(data, size);

  Compare(Read(data, size, 0), ModelOutcome(names, 0));
  int allocations = FuzzAllocationCalls();
  if (allocations > 0) {
    // Which allocation fails follows from the input, so every position gets its turn.
    int failing = 1 + static_cast<int>(size % static_cast<std::size_t>(allocations));
    Compare(Read(data, size, failing), ModelOutcome(names, failing));
  }
  return 0;
}
