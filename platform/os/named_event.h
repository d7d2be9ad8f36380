// Named events, the stand-in for events that other programs of a machine open by name: a named
// event is a FIFO of that name in the folder given by KVX_EVENT_DIR (default /run/kvx-events),
// created and held open for reading by the program that waits on it; setting it writes one byte.
// Plain functions, safe from any thread.
#pragma once

// Sets the named event. False (errno set) when the name is not a plain name (empty, '/', "." or
// "..", over 255 characters: EINVAL) or no program holds an event of that name (ENOENT, ENXIO).
bool os_named_event_set(const char* name);

// The folder of the named events.
const char* os_named_event_dir();
