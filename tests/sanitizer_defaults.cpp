// Defaults for the AddressSanitizer build of the tests (linked into every
// test program of that build only).
//
// Refused allocations must reach the code as std::bad_alloc, as they do
// without the sanitizer, so tests of hostile sizes see the real behaviour.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

// glibc keeps the locale path list it builds for newlocale(); not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }
