/* bench_rss_probe RESULT-FILE PROGRAM [ARGUMENTS...]
 *
 * Runs PROGRAM (standard input, output and error are passed on) and writes
 * "<peak RSS in KiB> <exit status>\n" to RESULT-FILE once it has ended.
 *
 * The kernel starts a program's peak RSS at the peak of the process that execs it;
 * a program started straight from a benchmark would inherit the benchmark's. This
 * probe is small, so the figure is the program's own. Plain C for the same reason.
 */
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: bench_rss_probe RESULT-FILE PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    pid_t pid;
    const int rc = posix_spawn(&pid, argv[2], NULL, NULL, argv + 2, environ);
    if (rc != 0) {
        fprintf(stderr, "bench_rss_probe: cannot start %s: %s\n", argv[2], strerror(rc));
        return 2;
    }
    int status = 0;
    struct rusage usage;
    memset(&usage, 0, sizeof usage);
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            perror("bench_rss_probe: wait4");
            return 2;
        }
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    FILE* result = fopen(argv[1], "w");
    if (result == NULL) {
        perror("bench_rss_probe: result file");
        return 2;
    }
    fprintf(result, "%ld %d\n", usage.ru_maxrss, code);
    return fclose(result) == 0 ? 0 : 2;
}
