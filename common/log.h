// The process's log: a console copy on standard output and, when [options] logfile names one, a
// log file (one per day, or rotated at the start). A line gets a time-stamp line before it when
// the time changed since the last stamp. The log starts itself on its first call after the INI
// tree is loaded (common/ini.h); before that, lines go to standard output only, without stamps.
// Safe from any thread: calls are serialised, so each call's lines stay whole.
//
// Settings, read once from [options] when the log starts:
//   logfile            ""  path of the log file; empty: no file
//   logfileperday      0   non-zero: one file per day, "<logfile>.YYYYMMDD"
//   console            -   negative: no console copy; 0 and positive keep it; unset: a console
//                          copy unless a log file is open and standard output is the journal
//                          ($JOURNAL_STREAM, set by systemd), so a service does not log twice
//   printmilliseconds  0   non-zero: stamps show milliseconds and change with the hundredths
//   logfiledepth       3   without per-day files: files kept at the start, the current one included;
//                          only regular files are rotated: a device, FIFO, socket or symbolic link
//                          named as the log file is appended to and nothing is renamed
#pragma once

#include <cstdarg>
#include <cstddef>

#include "common/result.h"

// Writes one message. stamp non-zero asks for a stamp line first when the time changed since the
// last one ("\n%02d %s %04d %02d:%02d:%02d\n", with ".%03d" milliseconds when configured).
void log_vprint(int stamp, const char* format, va_list args);
void log_print(int stamp, const char* format, ...);
// log_vprint with stamp 1: the usual way to log a line.
void log_vprintf(const char* format, va_list args);
void log_printf(const char* format, ...);

// Logs the message, then on the same line " (error 0x%X - '%s')\n" for a code with bit 31 set,
// else " (error %d=0x%X - '%s')\n", with the code's text. Returns code, so a caller may return
// what it logged.
core_result log_verror(core_result code, const char* format, va_list args);
core_result log_error(core_result code, const char* format, ...);

// Logs "Error in %s(%d):\n\t%s\n" with the source module, the line and the code's text. Callers
// end the process with exit code 13 afterwards.
void log_location(core_result code, const char* module, int line);

// For a signal handler: writes size bytes of text as they are (no stamp) to the log file and the
// console copy with write(2), taking no lock and allocating nothing (async-signal-safe). Before
// the log starts only to standard output, as any line.
void log_write_in_signal(const char* text, size_t size);

// Appends "<date time> >" and the message to "Core_Critical.log" in the current directory, then
// writes the message to the log. When that file cannot be opened the message still reaches the
// log.
void log_critical(const char* format, ...);

// Closes the open log file and opens path for appending, unbuffered. A file that cannot be
// opened leaves the log without a file. The first log file of the process that cannot be opened
// or written is told on standard error ("<program>: cannot open|write the log file PATH: reason");
// the log goes on.
void log_open(const char* path);
// Opens "<path>.YYYYMMDD" for the current date through log_open and keeps that date as the date
// of the open file.
void log_open_day(const char* path);
