/* Calls of the CP2112 library (SLABHIDtoSMBus) counted by the counting stand-in that the
 * benchmarks load under the library's file name (libslabhidtosmbus.so.1.0 in their own directory). */
#ifndef VANTREL_BENCH_SMBUS_COUNTS_H
#define VANTREL_BENCH_SMBUS_COUNTS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VANTREL_BENCH_SMBUS_FUNCTIONS 28

/* Fills `counts` with the calls of each function since the last reset, in the order of `names`;
 * returns the number of functions. */
typedef int (*vantrel_bench_smbus_snapshot_fn)(uint64_t* counts, const char** names);
typedef void (*vantrel_bench_smbus_reset_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
