// The kernel for any x86-64 (and any other target the compiler's vector
// extensions support): four-double vectors lowered to what the baseline has.
#define KAVEN_KERNEL_ENTRY filterRowPortable
#include "filter/detail/fast_kernel_impl.h"
