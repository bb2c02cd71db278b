/* Runs a command and prints its peak resident set size in KiB (ru_maxrss of
 * the reaped child). Kept tiny on purpose: the child's high-water mark
 * includes what it held before exec, which is this program's small image.
 * With MAXRSS_CPU set it also prints the child's user plus system time in
 * milliseconds, as "cpu_ms N" on standard error. */
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: maxrss COMMAND [ARG...]\n");
    return 2;
  }
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return 2;
  }
  if (pid == 0) {
    int devnull_ok = freopen("/dev/null", "w", stdout) != NULL;
    (void)devnull_ok;
    execvp(argv[1], argv + 1);
    perror("exec");
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) < 0) {
    perror("wait4");
    return 2;
  }
  printf("%ld\n", usage.ru_maxrss);
  if (getenv("MAXRSS_CPU") != NULL) {
    double ms =
        (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    fprintf(stderr, "cpu_ms %.3f\n", ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
