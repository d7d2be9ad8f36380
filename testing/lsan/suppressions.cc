// The leak checker's suppressions of every test program (compiled into each; see
// cmake/modules.cmake): allocations that libraries below us keep for good, which are not ours to
// mend.
//   - The PostgreSQL driver keeps a few bytes per connection that it never frees.
//   - The font library keeps one allocation of its configuration parser for the process's life.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:psqlodbca.so\n"
           "leak:libfontconfig.so\n";
}
