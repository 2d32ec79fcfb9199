/* Linked into every program of the sanitizer builds only.
 *
 * AddressSanitizer watches __tls_get_addr to learn where each thread's dynamic TLS blocks lie
 * (those of libraries loaded with dlopen, such as the OpenGL driver), so that LeakSanitizer
 * can scan them. This toolchain's runtime takes a block that starts 16 bytes into a page for
 * one laid out by an old C library, and reads its bounds from the 16 bytes in front of it.
 * The C library here allocates those blocks with malloc, so those bytes are the allocator's
 * own chunk header: a block that lands there hands LeakSanitizer a range of garbage, and the
 * leak check at exit dies scanning it ("Tracer caught signal 11"), now and then, in whichever
 * program the driver happens to place a block so.
 *
 * Without the watch LeakSanitizer still sees everything those blocks hold: they are heap
 * chunks, reached from the thread's own records like any other memory and scanned when
 * reached. A root left out can only add leak reports, never hide one. */
const char *__asan_default_options(void);

const char *__asan_default_options(void) { return "intercept_tls_get_addr=0"; }
