/* The least a program can do to start and reap a child: posix_spawn and
   waitpid, <count> times, for the program given (default /bin/true). Prints
   the microseconds the whole loop took. The floor of child_process_bench. */
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

int main(int argc, char** argv) {
  int count = argc > 1 ? atoi(argv[1]) : 1000;
  char* program = argc > 2 ? argv[2] : "/bin/true";
  char* args[] = {program, NULL};
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int i = 0; i < count; ++i) {
    pid_t child;
    int status;
    if (posix_spawn(&child, program, NULL, NULL, args, environ) != 0) return 1;
    if (waitpid(child, &status, 0) != child) return 1;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  printf("%.0f\n", (end.tv_sec - start.tv_sec) * 1e6 + (end.tv_nsec - start.tv_nsec) / 1e3);
  return 0;
}
