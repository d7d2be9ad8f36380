// Failure reports of the watchdog: a printed line, a log event, an alert box and the site's alert
// command. The alert command runs without a shell: the configured command line is split into
// words with the Windows quoting rules and every text, also one that came from the network,
// reaches the program as one literal argument. Safe from any thread.
#pragma once

class CService;

// The alert command's arguments after the configured command line: "", "128", the section, the
// event word, the text and "" (each double quote of a text becomes an apostrophe). Runs the
// command and waits for its end. Does nothing when alert_command is empty; a command that cannot
// be started is printed.
void run_alert(const char* alert_command, const char* section, const char* event_word,
               const char* text);

// Prints "[WD] <message>", posts a log event (level 128, category section, the given name, the
// alert command as its text) through service when not null, shows the box "<message> [<name>]"
// (cut to 1023 characters) titled "KVX WatchDog error" without waiting, and runs the alert
// command with the name as event word and the message as text.
void report_error(CService* service, const char* message, const char* name,
                  const char* alert_command, const char* section);
