/* A library of the program's own with functions named like entry points an
 * interposer might export: preloading an interposer must not take their
 * place. */
__attribute__((visibility("default"))) int init(void) { return 42; }
__attribute__((visibility("default"))) int on_load(void) { return 43; }
