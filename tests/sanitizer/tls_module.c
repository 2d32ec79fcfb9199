/* A library with a thread-local variable of its own, for tls_test.c to load with dlopen: its
 * block of each thread's TLS is one the C library allocates when a thread first touches it. */
long *module_value(void);

static __thread long value;

long *module_value(void) { return &value; }
