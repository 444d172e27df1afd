// The kernel built with AVX2 (and POPCNT, which every AVX2 processor has); only
// called after avx2Available() said yes.
#define KAVEN_KERNEL_ENTRY filterRowAvx2
#include "filter/detail/fast_kernel_impl.h"
