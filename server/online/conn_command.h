// The "conn" text command of the data server: the number of online connections and, with the
// word "list", their key texts ("sender;id;table") in the order of the connection map.
// Runs on the messaging callback thread; keeps no state.
#pragma once

#include <cstddef>
#include <span>
#include <string>

// Writes the answer to the words after "conn" (rest; null when none) for the connections with
// these keys into reply (at most size bytes, terminated; list lines that do not fit are cut).
void online_conn_command(const char* rest, std::span<const std::string> keys, char* reply,
                         size_t size);
