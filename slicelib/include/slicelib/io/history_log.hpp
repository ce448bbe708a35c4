// The command history log "cmd-hst.log" in the current directory: one line
// per completed run of a stack tool.
#pragma once

#include <string>

namespace slice {

// Its name, relative to the current directory; image lists leave it out.
inline constexpr const char* kHistoryLogName = "cmd-hst.log";

// The line for a command: every argument followed by one blank, then "\n".
std::string history_line(int argc, char** argv);

// Appends the command line to cmd-hst.log and gives the run's exit status:
// 0, or -10 when the log cannot be opened, written or closed.
//
// The line goes out in one write to a file opened for appending, so runs that
// share a working directory never interleave inside a line. The open does not
// block: a FIFO named cmd-hst.log with no reader is a log that cannot be
// opened, not a hung run.
int append_command_history(int argc, char** argv);

}  // namespace slice
