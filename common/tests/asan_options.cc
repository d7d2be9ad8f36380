// Lets the sanitizer's allocator return null for an impossible request, as the C library does,
// so that the tests of allocation failure can run under AddressSanitizer.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}
