// The address sanitizer's settings of every test program (compiled into each, with the leak
// checker's suppressions):
// - its allocator returns null for an impossible request, as the C library does, so that the
//   tests of allocation failure can run under it;
// - a function's locals are kept in frames that stay poisoned after it returns, so that a use of
//   them after the return (an object a test keeps past its body, pointing at the body's locals)
//   is reported rather than read from a reused stack.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:detect_stack_use_after_return=1";
}
