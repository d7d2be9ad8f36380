// Hestle stand-in: the alert box program. It shows nothing; it records each box it is asked for,
// on standard error and at the end of its log file, and ends at once.
//
// Command line: hestle TEXT CAPTION FLAGS (missing arguments count as empty; FLAGS is the box
// flags in hexadecimal, as given). "hestle --help" (or -h) alone prints the usage on standard
// output and records nothing.
// Log file: the file named by the environment variable HESTLE_LOG, else hestle.log beside this
// program. Each box is one line, written with a single append so that boxes of concurrent
// instances do not mix:
//   record = time " flags=" flags " caption=" quoted " text=" quoted LF
//   time   = YYYY "-" MM "-" DD "T" hh ":" mm ":" ss           ; local time
//   quoted = DQUOTE *( byte / "\\" / "\"" / "\n" / "\r" / "\t" / "\x" 2HEXDIG ) DQUOTE
// Bytes below 0x20 and 0x7F are written as escapes, every other byte as it is; a flags argument is
// quoted the same way when it holds more than hexadecimal digits.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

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

std::string log_path() {
    const char* named = getenv("HESTLE_LOG");
    if (named != nullptr && named[0] != '\0') return named;
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "hestle.log";
    const std::string exe(self, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/') + 1) + "hestle.log";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(
            "usage: hestle TEXT CAPTION FLAGS\n"
            "Records an alert box on standard error and at the end of its log file (HESTLE_LOG,\n"
            "else hestle.log beside the program).\n",
            stdout);
        return 0;
    }
    const char* text = argc > 1 ? argv[1] : "";
    const char* caption = argc > 2 ? argv[2] : "";
    const char* flags = argc > 3 ? argv[3] : "";

    char stamp[32];
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    const std::string record = std::string(stamp) + " flags=" + flags_text(flags) +
                               " caption=" + quoted(caption) + " text=" + quoted(text) + "\n";

    (void)!write(STDERR_FILENO, record.data(), record.size());
    const std::string path = log_path();
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
        fprintf(stderr, "hestle: cannot append to %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    close(fd);
    return 0;
}
