/* Starts a program many times and prints the median wall time of one run, in nanoseconds, and
 * the largest resident set any run reached, in KiB.
 * Usage: bench_timer RUNS LIBRARY_DIR PROGRAM [ARGUMENT...] */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

/* Runs go strictly one after another: main spawns the program, reaps it with wait4 and stores the
   elapsed time before the next start, so that no two runs compete. The times are then sorted
   through by_value to find the middle one, while the peak is a running maximum. */
static int by_value(const void *a, const void *b)
{
    long long x = *(const long long *)a;
    long long y = *(const long long *)b;
    /* Gives -1, 0 or 1; a plain x - y could lose its sign when cut down to int. */
    return (x > y) - (x < y);
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fputs("usage: bench_timer RUNS LIBRARY_DIR PROGRAM [ARGUMENT...]\n", stderr);
        return 2;
    }
    int runs = atoi(argv[1]);
    if (runs < 1) {
        fputs("bench_timer: RUNS must be at least 1\n", stderr);
        return 2;
    }
    char library_path[4096];
    snprintf(library_path, sizeof library_path, "LD_LIBRARY_PATH=%s", argv[2]);
    /* This is the child's whole environment: nothing of the caller's own reaches it. */
    char *envp[] = {library_path, NULL};

    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);

    long long *times = calloc((size_t)runs, sizeof *times);
    if (times == NULL)
        return 2;
    long peak_kib = 0;
    for (int i = 0; i < runs; ++i) {
        struct timespec start, end;
        pid_t pid;
        int status;
        struct rusage usage;
        clock_gettime(CLOCK_MONOTONIC, &start);
        if (posix_spawn(&pid, argv[3], &quiet, NULL, argv + 3, envp) != 0) {
            perror("bench_timer: posix_spawn");
            return 2;
        }
        if (wait4(pid, &status, 0, &usage) != pid) {
            perror("bench_timer: wait4");
            return 2;
        }
        clock_gettime(CLOCK_MONOTONIC, &end);
        /* The nanosecond part may be negative: 1.9 s to 2.1 s gives 1000000000 - 800000000 =
           200000000. */
        times[i] = (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
        if (usage.ru_maxrss > peak_kib)
            peak_kib = usage.ru_maxrss;
    }
    qsort(times, (size_t)runs, sizeof *times, by_value);
    /* For 5 runs this is index 2, the true middle; for 4 it is also index 2, the upper of the two
       middle times. */
    printf("%lld %ld\n", times[runs / 2], peak_kib);
    free(times);
    return 0;
}
