/* The floor of the watcher: a thread that does nothing but sleep 60 ms a
 * pass, as the watcher does at the start of each of its passes. Prints its
 * own share of one core after "--passes N" passes (default 500). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

int main(int argc, char **argv) {
  int passes = 500;
  if (argc > 2 && !strcmp(argv[1], "--passes")) passes = atoi(argv[2]);
  struct timespec nap = {0, 60000000}, t0, t1, c0, c1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
  for (int i = 0; i < passes; i++) nanosleep(&nap, NULL);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  double cpu = (c1.tv_sec - c0.tv_sec) + (c1.tv_nsec - c0.tv_nsec) / 1e9;
  double wall = (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
  printf("sleeper %.3f\n", cpu / wall * 100);
  return 0;
}
