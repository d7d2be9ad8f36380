/*
 * Turns notifications and alerts into single text lines for the log and an optional file.
 * upstream_record_line does the choosing and formatting, and upstream_record writes what it
 * returns, taking an empty line to mean that the message is not one of these. The open file is
 * shared state of the module.
 */
#include "tools/upstream/upstream_record.h"

#include <cerrno>
#include <cstdio>

#include "common/log.h"

namespace {

FILE* g_file = nullptr;

// The backslash is doubled too, so that "\n" in a line can only stand for a line feed.
std::string escaped(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\\')
            out += "\\\\";
        else if (*p == '\n')
            out += "\\n";
        else
            out += *p;
    }
    return out;
}

std::string hex(uint16_t code) {
    char text[8];
    snprintf(text, sizeof text, "0x%04X", code);
    return text;
}

}  // namespace

core_result upstream_record_open(const std::string& path) {
    // Closing first lets a second open replace the file, and an empty path end file recording.
    upstream_record_close();
    if (path.empty()) return CORE_OK;
    g_file = fopen(path.c_str(), "a");
    return g_file != nullptr ? CORE_OK : ERR_ERRNO_BASE + static_cast<core_result>(errno);
}

void upstream_record_close() {
    if (g_file != nullptr) fclose(g_file);
    g_file = nullptr;
}

std::string upstream_record_line(COREMSG* msg) {
    const bool notify = msg->code >= UPSTREAM_NOTIFY_FIRST && msg->code <= UPSTREAM_NOTIFY_LAST;
    if (!notify && msg->code != UPSTREAM_ALERT) return "";
    const std::string sender = msg->address != nullptr ? msg->address : "-";
    // Parsing must start at the beginning of the body, wherever an earlier reader stopped.
    msg_rewind(msg);
    const char* text = nullptr;
    if (notify) {
        if (msg_parse(msg, "c", &text) != CORE_OK)
            return "unreadable " + hex(msg->code) + " " + sender;
        return "notify " + hex(msg->code) + " " + sender + " " + escaped(text);
    }
    const char* source = nullptr;
    uint8_t level = 0;
    if (msg_parse(msg, "c1c", &source, &level, &text) != CORE_OK)
        return "unreadable " + hex(msg->code) + " " + sender;
    // to_string writes the level as a number; appending the uint8_t itself would add a character.
    return "alert " + sender + " " + escaped(source) + " " + std::to_string(level) + " " +
           escaped(text);
}

int upstream_record(COREMSG* msg) {
    const std::string line = upstream_record_line(msg);
    if (line.empty()) return 0;
    log_printf("upstream: %s\n", line.c_str());
    if (g_file != nullptr) {
        fprintf(g_file, "%s\n", line.c_str());
        fflush(g_file);
    }
    return 1;
}
