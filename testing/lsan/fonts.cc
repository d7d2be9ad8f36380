// For test programs that draw text: the font library keeps one allocation of its configuration
// parser for the life of the process, which the leak checker would report at every exit. The
// program's own definition of the checker's suppression hook says so; a test program that draws
// compiles this file in (CMake: target_sources).
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
