// bench_delta_apply: rebuilds one build from its compressed copy or patch
// with the launcher's decoder, as a launcher would after the fetch, and
// exits 0 only when the result has the listed size and SHA-256. Run under
// bench_measure for its time and peak memory.
//
//     bench_delta_apply OUTPUT SIZE SHA256 INPUT [BASE BASE_SIZE]

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "updater/zstd_decoder.h"

int main(int argc, char** argv)
{
    if (argc != 5 && argc != 7) {
        fprintf(stderr, "usage: %s OUTPUT SIZE SHA256 INPUT [BASE BASE_SIZE]\n", argv[0]);
        return 2;
    }
    int output = open(argv[1], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (output < 0) {
        perror(argv[1]);
        return 1;
    }
    zel_zstd_decoder decoder;
    int ok = decoder.begin(output, atoll(argv[2]), argv[3], argc == 7 ? argv[5] : nullptr,
                           argc == 7 ? atoll(argv[6]) : 0) &&
             decoder.decode_file(argv[4]);
    close(output);
    if (!ok)
        fprintf(stderr, "%s: %s\n", argv[4], decoder.failure());
    return ok ? 0 : 1;
}
