// libdiagprof.so takes every unit of diagprof_core whole; this file only gives
// the shared library a translation unit of its own, as the build requires.
