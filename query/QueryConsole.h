// korvane-query's two output streams. Every result goes out as one whole
// line in one write, so that lines of several runs appended to one file
// never interleave mid-line; a progress line lives on stderr only when it
// is a terminal.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Gives standard output a buffer that holds a whole line (once, at start),
// and makes a closed pipe an error of the write rather than the end of the
// program. On Windows the three streams are put in binary mode, so that a
// line ends in LF alone and a file or pipe gets the bytes the Linux build
// writes, and a list on standard input is read as the Linux build reads
// it; a console is written in UTF-16, which it shows whatever its code
// page.
void PrepareConsole();

// The command line in UTF-8: on Windows read again from the system's UTF-16
// command line (argv holds the ANSI code page's bytes there).
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// A file named in UTF-8, opened as fopen does.
std::FILE* OpenFile(const std::string& path, const char* mode);

// False when the line did not reach standard output whole (a full disk, a
// closed pipe); error then says why.
bool WriteOutputLine(const std::string& line, std::string* error = nullptr);
void WriteErrorLine(const std::string& line);

bool ErrorIsTerminal();

// Shows text as the progress line, at most ten times a second unless
// forced; nothing when stderr is no terminal.
void ShowProgress(const std::string& text, bool force = false);
void ClearProgress();
