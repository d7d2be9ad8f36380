#include "testclients/start_line.h"

#include <cstdio>

bool client_start_line(int argc, char** argv) {
    if (argc < 2) {
        printf("Usage: test <inifile>\n");
        return false;
    }
    printf("test started with '%s'\n", argv[1]);
    fflush(stdout);
    return true;
}
