// The memory reference for the controller: a plain parent that forks a child
// (which sleeps until killed) and waits for it.
#include <sys/wait.h>
#include <unistd.h>

int main() {
    pid_t pid = fork();
    if (pid == 0) {
        pause();
        _exit(0);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return 0;
}
