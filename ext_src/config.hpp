// Build switches shared by every file of the module.
// Invariant: this file includes nothing, so any file may include it.
#pragma once

// For the small functions of the per-line loops, which the compiler may otherwise not inline.
#if defined(__GNUC__)
#define MD_INLINE inline __attribute__((always_inline))
#else
#define MD_INLINE inline
#endif

// What the compiler offers the fast paths; AVX2 code is compiled for and chosen at run time.
#if defined(__SSE2__)
#define MD_HAVE_SSE2 1
#else
#define MD_HAVE_SSE2 0
#endif
#if defined(__SSE2__) && defined(__GNUC__)
#define MD_HAVE_AVX2 1
#else
#define MD_HAVE_AVX2 0
#endif
#if defined(__SIZEOF_INT128__)
#define MD_HAVE_INT128 1
#else
#define MD_HAVE_INT128 0
#endif

// Every fast path stands beside its plain form: the standard call or the byte loop that gives
// the same result. MD_PLAIN_FORMS=1 builds the plain forms alone, so that the test suite shows
// the two agree; MD_PLAIN_<NAME>=1 builds one fast path's plain form, to measure what it buys.
// MD_FAST_<NAME> is 1 where the fast path is built. docs/architecture.md has what each buys.
//   DECIMAL      plain decimals read exactly (parse_plain_decimal); plain: strtod
//   FIXED        "%.Nf" by integer arithmetic on the mantissa (fixed_right); plain: std::to_chars
//   ROW          the MD data table row formatted field by field (LineFormat); plain: one snprintf
//   LF_SCAN      line feeds passed 64 bytes at a time (skip_lfs); plain: memchr per line
//   LF_AVX2      AVX2 for those 64 bytes, where the processor has it; plain: SSE2
//   MARKER_RUN   32 main output line starts tested at once for a marker (plain_run); plain: line by line
//   LINE_MASKS   64-byte white space and line feed masks of orbital lines, and the white space and digit
//                runs of long lines 16 bytes at a time (run_of); plain: byte loops
//   SHAPES       the field layout of the latest orbital lines reused; plain: fields found anew
//   INDEX        an atom index repeated, or read in the lanes of a word (digits8); plain: parse_int
//   CHARGE       a plain charge read in the lanes of a word (plain_charge); plain: whole_real
//   CHARGE_SSE2  a charge's bytes checked by one 16-byte compare; plain: a byte loop
//   EXACT_SUM    a net atomic charge printed from its exact sum in units of 1e-8; plain: sum of doubles
//   ATOM_LINE    the common 20-byte net atomic charge line by fixed-size copies; plain: byte by byte
//   TAIL_PEEK    an unfinished last line of a plain file found by reading ahead, and skipped uncopied;
//                plain: copied in pieces, then cut back
//   LENT_BLOCKS  a net atomic charge batch holds the read blocks its frames lie in (take_view); plain:
//                the frames' lines copied into the batch
//   TAIL_CRC     an output's tail CRC-32 by ISA-L's folding code, where the build has ISA-L
//                (tail_crc32s); plain: zlib's crc32
#ifndef MD_PLAIN_FORMS
#define MD_PLAIN_FORMS 0
#endif
#ifndef MD_PLAIN_DECIMAL
#define MD_PLAIN_DECIMAL MD_PLAIN_FORMS
#endif
#define MD_FAST_DECIMAL (!MD_PLAIN_DECIMAL)
#ifndef MD_PLAIN_FIXED
#define MD_PLAIN_FIXED MD_PLAIN_FORMS
#endif
#define MD_FAST_FIXED (!MD_PLAIN_FIXED)
#ifndef MD_PLAIN_ROW
#define MD_PLAIN_ROW MD_PLAIN_FORMS
#endif
#define MD_FAST_ROW (!MD_PLAIN_ROW)
#ifndef MD_PLAIN_LF_SCAN
#define MD_PLAIN_LF_SCAN MD_PLAIN_FORMS
#endif
#define MD_FAST_LF_SCAN (!MD_PLAIN_LF_SCAN)
#ifndef MD_PLAIN_LF_AVX2
#define MD_PLAIN_LF_AVX2 MD_PLAIN_FORMS
#endif
#define MD_FAST_LF_AVX2 (!MD_PLAIN_LF_AVX2)
#ifndef MD_PLAIN_MARKER_RUN
#define MD_PLAIN_MARKER_RUN MD_PLAIN_FORMS
#endif
#define MD_FAST_MARKER_RUN (!MD_PLAIN_MARKER_RUN)
#ifndef MD_PLAIN_LINE_MASKS
#define MD_PLAIN_LINE_MASKS MD_PLAIN_FORMS
#endif
#define MD_FAST_LINE_MASKS (!MD_PLAIN_LINE_MASKS)
#ifndef MD_PLAIN_SHAPES
#define MD_PLAIN_SHAPES MD_PLAIN_FORMS
#endif
#define MD_FAST_SHAPES (!MD_PLAIN_SHAPES)
#ifndef MD_PLAIN_INDEX
#define MD_PLAIN_INDEX MD_PLAIN_FORMS
#endif
#define MD_FAST_INDEX (!MD_PLAIN_INDEX)
#ifndef MD_PLAIN_CHARGE
#define MD_PLAIN_CHARGE MD_PLAIN_FORMS
#endif
#define MD_FAST_CHARGE (!MD_PLAIN_CHARGE)
#ifndef MD_PLAIN_CHARGE_SSE2
#define MD_PLAIN_CHARGE_SSE2 MD_PLAIN_FORMS
#endif
#define MD_FAST_CHARGE_SSE2 (!MD_PLAIN_CHARGE_SSE2)
#ifndef MD_PLAIN_EXACT_SUM
#define MD_PLAIN_EXACT_SUM MD_PLAIN_FORMS
#endif
#define MD_FAST_EXACT_SUM (!MD_PLAIN_EXACT_SUM)
#ifndef MD_PLAIN_ATOM_LINE
#define MD_PLAIN_ATOM_LINE MD_PLAIN_FORMS
#endif
#define MD_FAST_ATOM_LINE (!MD_PLAIN_ATOM_LINE)
#ifndef MD_PLAIN_TAIL_PEEK
#define MD_PLAIN_TAIL_PEEK MD_PLAIN_FORMS
#endif
#define MD_FAST_TAIL_PEEK (!MD_PLAIN_TAIL_PEEK)
#ifndef MD_PLAIN_LENT_BLOCKS
#define MD_PLAIN_LENT_BLOCKS MD_PLAIN_FORMS
#endif
#define MD_FAST_LENT_BLOCKS (!MD_PLAIN_LENT_BLOCKS)
#ifndef MD_PLAIN_TAIL_CRC
#define MD_PLAIN_TAIL_CRC MD_PLAIN_FORMS
#endif
#define MD_FAST_TAIL_CRC (!MD_PLAIN_TAIL_CRC)
