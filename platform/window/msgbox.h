// Message boxes of the window layer: a modal box with a text, an icon and the buttons of its
// flags (the OS_MB_* flags and OS_ID* answers of platform/os/msgbox.h) on the calling thread.
// Every box is recorded as the system's alert boxes are (by the alert program), then answered:
// by the next entry of the answer script when there is one; else by a person at the display;
// with neither, by the caller's unattended answer. The box's loop serves the thread's windows
// meanwhile, including messages sent from other threads.
#pragma once

#include <string>

#include "platform/window/window.h"


// Shows the box, owned by the window owner (0: none), and answers the button chosen. unattended
// is the answer when nobody can give one (no script entry, no display); 0 takes the default
// button's (OS_MB_DEFBUTTON2/3). Answers 0 when the box went unanswered with its owner.
int win_message_box(win_handle owner, const std::string& text, const std::string& caption,
                    unsigned flags, int unattended = 0);

// The answer script: words separated by commas, one per box in turn: ok, cancel, abort, retry,
// ignore, yes, no, or wait (the box stays open until a person or a program answers it by sending
// it WM_COMMAND with the button's id). Replaces the script and starts it from its first word;
// empty: no script. Without a call, the script is the environment variable MERIDEL_BOX_SCRIPT,
// read when the first box opens. False, and nothing changes, for an unknown word.
bool win_set_box_script(const std::string& script);
