// Test helper: one line of text per library event, so that the in-process tests and the host
// program describe events alike. Row texts are read with the column count and types of the
// connection's last format event; UTF-16 texts (wide mode) are written as UTF-8.
#pragma once

#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>

#include "client/vesk/vesk.h"

// Writes one line per event, "ev" and the event's number followed by its arguments, and picks by
// event how each data word is read: as a number, a text pointer or a pointer to a structure. A
// format event also stores the connection's column count and types under its handle, and later row
// events use them to know how many words to read and which are UTF-16. One object must therefore
// see a connection's format event before its rows. It takes no lock, so calls must not overlap.
class EventText {
  public:
    explicit EventText(bool wide) : wide_(wide) {}

    std::string operator()(int32_t event, const uintptr_t* data) {
        std::string line = "ev " + std::to_string(event);
        auto word = [&](int i) { return " " + std::to_string(data[i]); };
        auto text = [&](int i) {
            return std::string(" ") + (data[i] != 0 ? reinterpret_cast<const char*>(data[i]) : "(null)");
        };
        switch (event) {
            case VESK_EV_PING:
            case VESK_EV_NET_INTEGRITY_LOST:
            case VESK_EV_BEGIN_TRANS:
            case VESK_EV_COMMIT:
            // The second word is reduced to whether it is zero, so an argument of 7 gives "arg"
            // and the line does not depend on its value.
            case VESK_EV_ROLLBACK: return line + word(0) + (data[1] != 0 ? " arg" : " 0");
            case VESK_EV_NET_INTEGRITY_OK:
            case VESK_EV_LOGIN_OK:
            case VESK_EV_LOGIN_FAILED: return line + text(0);
            case VESK_EV_DS_CONNECTED:
            case VESK_EV_DS_DISCONNECTED: return line + word(0);
            case VESK_EV_SCHEME: {
                auto* scheme = reinterpret_cast<const TableScheme*>(data[0]);
                if (scheme == nullptr) return line + " null";
                return line + " tables=" + std::to_string(scheme->tablesCount);
            }
            case VESK_EV_MSG_SCHEME: {
                auto* scheme = reinterpret_cast<const MsgScheme*>(data[0]);
                if (scheme == nullptr) return line + " null";
                return line + " messages=" + std::to_string(scheme->messagesCount);
            }
            case VESK_EV_ERROR: return line + word(0) + text(1);
            case VESK_EV_FORMAT: {
                Columns& columns = columns_[data[0]];
                columns.count = static_cast<uint32_t>(data[1]);
                // The types are appended one by one below, so a repeated format event must start
                // from an empty string.
                columns.types.clear();
                std::string format = reinterpret_cast<const char*>(data[2]);
                bool start = true;
                for (char ch : format) {
                    // Keeps the first character of each column's type: "o10,c5" gives "oc". Blanks
                    // after a separator leave start set, so "d12.2, u4" gives "du".
                    if (start && ch != ' ') columns.types += ch;
                    start = ch == ',' || ch == ';' || (start && ch == ' ');
                }
                return line + word(0) + word(1) + " " + format;
            }
            case VESK_EV_ADD_ROW:
            case VESK_EV_UPDATE_ROW:
            case VESK_EV_DELETE_ROW: {
                // A handle without a format event gets an empty entry here, so its row shows only
                // handle and id, and no column word is read.
                const Columns& columns = columns_[data[0]];
                line += word(0) + word(1);
                for (uint32_t i = 0; i < columns.count; ++i) {
                    line += i == 0 ? " " : "|";
                    // Column texts follow the handle and the row id, so column 0 is data[2].
                    const uintptr_t value = data[2 + i];
                    if (value == 0) {
                        line += "(null)";
                    } else if (wide_ && i < columns.types.size() && columns.types[i] == 'o') {
                        line += utf8(reinterpret_cast<const char16_t*>(value));
                    } else {
                        line += reinterpret_cast<const char*>(value);
                    }
                }
                return line;
            }
            case VESK_EV_TIME_SYNCH: {
                auto* t = reinterpret_cast<const SYSTEMTIME*>(data[0]);
                char buf[64];
                snprintf(buf, sizeof buf, " %04u-%02u-%02u %02u:%02u:%02u dow=%u ms=%u", t->wYear,
                         t->wMonth, t->wDay, t->wHour, t->wMinute, t->wSecond, t->wDayOfWeek,
                         t->wMilliseconds);
                return line + buf;
            }
            default: return line + word(0);  // 21, 26 to 30: the handle
        }
    }

  private:
    struct Columns {
        uint32_t count = 0;
        std::string types;
    };

    // Encodes each 16-bit unit by itself up to the terminating zero: 0x0414 becomes the two bytes
    // D0 94.
    static std::string utf8(const char16_t* w) {
        std::string out;
        for (; *w != 0; ++w) {
            const unsigned c = *w;
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else if (c < 0x800) {
                out += static_cast<char>(0xC0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3F));
            } else {
                out += static_cast<char>(0xE0 | (c >> 12));
                out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        return out;
    }

    // Must match the text mode the library was opened in, as it decides whether type o columns are
    // read as UTF-16 or as bytes.
    bool wide_;
    std::map<uintptr_t, Columns> columns_;
};
