// runtime.cpp: the one translation unit of the shared runtime library.
//
// kestrane_runtime is the numeric core, the worker pool and the per-thread
// generators, linked whole from the core's static libraries so that every
// extension module of a process uses one copy of them. CMake needs a source
// of the library's own to build it; the code all comes from the archives.
