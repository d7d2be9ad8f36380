// The subject of the stop-signal tests: a service on the frame's base that lets the test send
// signals at each step of its way out.
//
//   stop_subject CODE INIFILE
//
// Prints its lines without stamp lines. Prints "stop-subject: running" once it serves, waits for its exit event (a stop signal), then
// in Done prints "stop-subject: stopping", sets the exit code CODE and waits for a line on
// standard input. After the service object is gone it installs a console handler that prints
// "stop-subject: signal after the end" for every event and leaves it to the next handler, prints
// "stop-subject: gone", waits for another line and ends with the code the service returned.
#include <cstdio>
#include <cstdlib>

#include "common/service/bservice.h"
#include "common/service/console.h"
#include "platform/os/console.h"

namespace {

class StopSubject : public BService {
  public:
    explicit StopSubject(uint32_t code) : code_(code) {}

    bool Init() override {
        Print("stop-subject: running\n");
        return BService::Init();
    }
    // Plain lines, without the base's stamp lines.
    void VPrint(const char* format, va_list args) override {
        vprintf(format, args);
        fflush(stdout);
    }
    void Done() override {
        Print("stop-subject: stopping\n");
        exitCode_ = code_;
        wait_for_line();
        BService::Done();
    }

    static void wait_for_line() {
        char line[CONSOLE_LINE_SIZE];
        (void)ReadConsoleLine(line);
    }

  private:
    uint32_t code_;
};

int note_signal(unsigned) {
    printf("stop-subject: signal after the end\n");
    fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    uint32_t code;
    {
        StopSubject subject(static_cast<uint32_t>(atoi(argv[1])));
        code = subject.Execute(argv[2]);
    }
    os_console_add_handler(note_signal);
    printf("stop-subject: gone\n");
    fflush(stdout);
    StopSubject::wait_for_line();
    return static_cast<int>(code);
}
