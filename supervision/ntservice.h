// The service wrapper Wardle: runs the program of its INI file's [START] section as a service of
// the service manager (systemd), with the exit-event protocol and ISNTSERVICE=1. It reports its
// states with the notify protocol, stops on the manager's stop (SIGTERM) by setting the program's
// exit event, waiting [OPTIONS] EXITTIMEOUT seconds and then ending it (proc_end: SIGTERM, then
// killed), and stops when the program ends. User control codes 128 to 254 arrive as datagrams on
// the control socket [NTSERVICE] CONTROLSOCKET and set the named events of [EVENTS]. It installs
// and removes its unit file, runs its body in the console for debugging, and appends to its own
// log file.
// One service per process: the functions share the process-wide state that svc_init sets up.
#pragma once

#include <cstdint>
#include <string>

#include "common/cli.h"

// Service states and controls (the Windows numbers).
inline constexpr uint32_t SVC_STOPPED = 1;
inline constexpr uint32_t SVC_START_PENDING = 2;
inline constexpr uint32_t SVC_STOP_PENDING = 3;
inline constexpr uint32_t SVC_RUNNING = 4;
inline constexpr uint32_t SVC_CONTROL_STOP = 1;
inline constexpr uint32_t SVC_CONTROL_INTERROGATE = 4;
inline constexpr uint32_t SVC_CONTROL_SHUTDOWN = 5;

// The longest password or account text taken (install).
inline constexpr size_t SVC_TEXT_MAX = 255;

// Reads the settings of the INI file beside the executable (its name with the extension replaced
// by ".INI") and logs the service names. False, having read and logged nothing, when the file
// holds a section twice (said on standard error as common/cli.h's cli_ini_sections_once says it).
bool svc_init();
// The program's command line as common/cli.h reads it: -install, -remove and -debug are its own
// switches, and the words after the first are the option's: at most two (account, password)
// after -install, none after -remove, any after -debug (unused) and in the service mode.
cli_program svc_cli(int argc, char** argv);
// The command line (after svc_init); returns the exit code: an option word that is none of the
// three prints the usage on standard error with exit code 2; install and remove failures are
// told on standard error with exit code 1.
int svc_command(int argc, char** argv);

// The service entry under the service manager; returns the exit code: 0 after a stop, the
// program's own exit code when it ended by itself, 13 when it could not be started.
int svc_main();
// A control from the service manager or the control socket.
void svc_ctrl_handler(uint32_t code);
// The body: starts the program and supervises it until it ends or a stop is asked. Returns the
// exit code as svc_main does.
int svc_run();
// Asks the body to stop.
void svc_stop();
// Reports a state to the service manager (state 0: the current state again). True in debug mode
// and when the manager took it.
bool svc_set_status(uint32_t state, uint32_t exit_code, uint32_t wait_hint);
// Appends a line to the log file ([OPTIONS] LOGFILE), with ": ERROR %d=0x%X" for a non-zero
// error; lines are cut at 255 characters.
void svc_log(const char* text, int error = 0);
int svc_install(int argc, char** argv);
int svc_remove();
int svc_debug();
// Console control events; non-zero when handled. Ctrl-C and Ctrl-Break stop a debug run; close
// (SIGTERM) stops the service, and a debug run as Ctrl-C does.
int svc_console_handler(unsigned event);

// The INI file's path ("" before svc_init).
const std::string& svc_ini_path();
