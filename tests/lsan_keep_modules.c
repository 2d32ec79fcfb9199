/* Linked into every program of the sanitizer builds only.
 *
 * Mesa unloads its driver with dlclose() while the process exits, before LeakSanitizer looks
 * for leaks; the driver's allocation stacks then point into unmapped memory, show up as
 * "<unknown module>" and cannot be matched by the suppressions of tests/lsan.supp. Exported
 * from the executable, this definition takes the place of the C library's for every shared
 * object, so no module is ever unloaded and every leak report names its library. */
int dlclose(void *handle);

int dlclose(void *handle) {
    (void)handle;
    return 0;
}
