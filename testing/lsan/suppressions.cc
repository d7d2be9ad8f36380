// The leak checker's suppressions for the test programs (compiled into each of them, and into the
// sanitized programs that draw): allocations that outside libraries keep for the life of the
// process, which the checker would report at every exit and which are not ours to mend.
// - The PostgreSQL driver keeps a few bytes per connection that it never frees.
// - The font library keeps one allocation of its configuration parser.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:psqlodbca.so\nleak:libfontconfig.so\n";
}
