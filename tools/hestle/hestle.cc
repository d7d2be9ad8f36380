// Hestle stand-in: the alert box program. It shows nothing; it records each box it is asked for,
// on standard error and in the box log, and ends at once.
//
// Command line: hestle [--] TEXT CAPTION FLAGS (FLAGS is the box flags in hexadecimal, as given;
// after "--" a text may begin with '-'; an empty argument counts as an empty text). --help,
// --version, unknown switches and a missing or extra argument as every program answers them
// (common/cli.h); they record nothing.
// Box log: the file named by the environment variable HESTLE_LOG; else the system journal
// (identifier "hestle", fields CAPTION and BOX_FLAGS); without a journal, hestle.log in the folder
// it runs in, which is the work folder of the program that raised the box. Never beside the
// program itself: an installed bin folder is no place for logs. Each box is one line, written
// with a single append so that boxes of concurrent instances do not mix:
//   record = time " flags=" flags " caption=" quoted " text=" quoted LF
//   time   = YYYY "-" MM "-" DD "T" hh ":" mm ":" ss           ; local time
//   quoted = DQUOTE *( byte / "\\" / "\"" / "\n" / "\r" / "\t" / "\x" 2HEXDIG ) DQUOTE
// Bytes below 0x20 and 0x7F are written as escapes, every other byte as it is; a flags argument is
// quoted the same way when it holds more than hexadecimal digits. The journal gets the record
// without its time.

#include <fcntl.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/cli.h"

namespace {

std::string quoted(const char* text) {
    std::string out = "\"";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        switch (*p) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (*p < 0x20 || *p == 0x7F) {
                    char esc[8];
                    snprintf(esc, sizeof esc, "\\x%02X", *p);
                    out += esc;
                } else {
                    out += static_cast<char>(*p);
                }
        }
    }
    return out + "\"";
}

std::string flags_text(const char* flags) {
    const size_t n = strlen(flags);
    if (n > 0 && strspn(flags, "0123456789abcdefABCDEF") == n) return flags;
    return quoted(flags);
}

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// Appends record to the file at path; false (errno set) when it cannot.
bool append(const std::string& path, const std::string& record) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = write(fd, record.data(), record.size()) ==
                         static_cast<ssize_t>(record.size());
    const int error = errno;
    close(fd);
    errno = error;
    return written;
}

// False without a journal to take the record (the library itself drops a record silently when the
// journal's socket is missing).
bool to_journal(const std::string& box, const char* caption, const char* flags) {
    if (access(kJournalSocket, W_OK) != 0) return false;
    return sd_journal_send("MESSAGE=%s", box.c_str(), "PRIORITY=%d", LOG_ERR,
                           "SYSLOG_IDENTIFIER=hestle", "CAPTION=%s", caption, "BOX_FLAGS=%s", flags,
                           nullptr) == 0;
}

constexpr const char* kUsage =
    "usage: hestle [--] TEXT CAPTION FLAGS\n"
    "Records an alert box on standard error and in the box log: the file HESTLE_LOG names, else\n"
    "the system journal (identifier hestle), else hestle.log in the current folder.\n";

}  // namespace

int main(int argc, char** argv) {
    const cli_program program{.name = "hestle", .usage = kUsage, .min_words = 3, .max_words = 3};
    if (const auto code = cli_standard(argc, argv, program)) return *code;
    std::vector<const char*> words;  // the arguments but the "--" that ends the switches
    bool ended = false;
    for (int i = 1; i < argc; ++i) {
        if (!ended && strcmp(argv[i], "--") == 0) {
            ended = true;
            continue;
        }
        words.push_back(argv[i]);
    }
    const char* text = words[0];
    const char* caption = words[1];
    const char* flags = words[2];

    char stamp[32];
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    const std::string box =
        "flags=" + flags_text(flags) + " caption=" + quoted(caption) + " text=" + quoted(text);
    const std::string record = std::string(stamp) + " " + box + "\n";

    (void)!write(STDERR_FILENO, record.data(), record.size());
    const char* named = getenv("HESTLE_LOG");
    if ((named == nullptr || named[0] == '\0') && to_journal(box, caption, flags)) return 0;
    const std::string path = named != nullptr && named[0] != '\0' ? named : "hestle.log";
    if (!append(path, record)) {
        fprintf(stderr, "hestle: cannot append to %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    return 0;
}
