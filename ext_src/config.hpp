// Build switches shared by every file of the module.
// Invariant: this file includes nothing, so any file may include it.
#pragma once
// For the small functions of the per-line loops, which the compiler may otherwise not inline.
#if defined(__GNUC__)
#define MD_INLINE inline __attribute__((always_inline))
#else
#define MD_INLINE inline
#endif
