/* Counts of the HID reports that crossed the (virtual) USB, kept by the counting hidapi library
 * (libvantrel_bench_hidcount.so) and read by the benchmarks through these two functions. */
#ifndef VANTREL_BENCH_HID_COUNTS_H
#define VANTREL_BENCH_HID_COUNTS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct vantrel_bench_hid_counts {
    uint64_t output[256];      /* output reports written, by report ID */
    uint64_t feature_set[256]; /* feature reports sent, by report ID */
    uint64_t feature_get[256]; /* feature reports read (one request and its answer), by report ID */
    uint64_t input[256];       /* input reports received, by report ID */
    uint64_t empty_reads;      /* reads that found no input report: local queue checks, no USB traffic */
    uint64_t busy_status;      /* status answers saying the bridge is still busy: the FT260's I2C status
                                  (feature 0xC0) with the controller-busy bit, the CP2112's transfer
                                  status (input 0x16) with status 1 */
};

typedef void (*vantrel_bench_hid_snapshot_fn)(struct vantrel_bench_hid_counts*);
typedef void (*vantrel_bench_hid_reset_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
