// Link-time allocation faults, the seam the password update's tests use for
// system calls: a test executable linked with -Wl,--wrap=malloc (calloc,
// realloc) sends the library's own calls to the wrappers below, which make
// the real call unless a fault is armed. The library has no switch.
#pragma once

namespace alloc_faults {

enum class call { malloc, calloc, realloc };

// From now on the nth call (counting from 1) of that kind returns null with
// errno ENOMEM; the calls after it succeed again. One fault at a time.
void arm(call kind, int nth = 1);
// No fault; counts cleared.
void reset();

}  // namespace alloc_faults
