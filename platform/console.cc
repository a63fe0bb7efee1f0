#include "platform/console.h"

#include <cstdio>

namespace {

bool problemReported = false;
std::string* captured = nullptr;

void WritePieces(std::initializer_list<const char*> pieces) {
  if (captured != nullptr) {
    for (const char* piece : pieces) {
      captured->append(piece);
    }
    captured->push_back('\n');
    return;
  }
  for (const char* piece : pieces) {
    std::fputs(piece, stdout);
  }
  std::fputc('\n', stdout);
  // Output that cannot be written (a full disk behind a redirection) fails the run too.
  if (std::fflush(stdout) != 0) {
    problemReported = true;
  }
}

}  // namespace

void PrintLine(std::initializer_list<const char*> pieces) { WritePieces(pieces); }

void PrintProblem(std::initializer_list<const char*> pieces) {
  problemReported = true;
  WritePieces(pieces);
}

bool ProblemReported() { return problemReported; }

void CaptureConsole(std::string* capture) {
  captured = capture;
  problemReported = false;
}
