// Standard output, one line at a time: every message is its pieces joined with nothing
// between them, a newline and a flush. Nothing is written to standard error.
#ifndef TANDREL_PLATFORM_CONSOLE_H_
#define TANDREL_PLATFORM_CONSOLE_H_

#include <initializer_list>
#include <string>

// Writes one line made of `pieces`; no pieces gives an empty line.
void PrintLine(std::initializer_list<const char*> pieces);

// Writes one line like PrintLine and records that the run met a problem.
void PrintProblem(std::initializer_list<const char*> pieces);

// True once any problem line has been written, or any line could not be written.
bool ProblemReported();

// Tests only: sends every line to `capture` instead of standard output (null restores
// standard output) and forgets earlier problems.
void CaptureConsole(std::string* capture);

#endif  // TANDREL_PLATFORM_CONSOLE_H_
