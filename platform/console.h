// Standard output, one line at a time: every message is its pieces joined with nothing
// between them, a newline and a flush. Nothing is written to standard error. In the pieces,
// the bytes 0x01-0x1F and 0x7F are written as a backslash and three octal digits ("\012"),
// so that no name can end a line or forge one; every other byte is written as it is.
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

// Tests only: sends every line, in the bytes standard output would get, to `capture` instead
// (null restores standard output) and forgets earlier problems and failed writes.
void CaptureConsole(std::string* capture);

#endif  // TANDREL_PLATFORM_CONSOLE_H_
