// A real host peer for the network tests: a Python echo server on loopback (TCP echoing
// each connection until the client closes its side, UDP echoing each datagram), started
// by the test on free ports and killed with its process group when the test ends.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

// Runs a child Python process as the far end for socket tests. start() spawns it with pipes as its
// stdin and stdout, then reads back the two port numbers, which the child prints once both sockets
// are bound; after a true result clients can connect to them. The object keeps the child's pid and
// the write end of its stdin, and the destructor uses both to end and reap it. A failed start()
// leaves its reason in error.
extern char **environ;

struct HostPeer {
    pid_t pid = -1;
    int tcp_port = 0, udp_port = 0;
    std::string error;

    static const char *script()
    {
        // Binding to port 0 lets the kernel choose free ports, which getsockname reports. The
        // print is flushed because stdout is a pipe here and would hold the line back. The threads
        // are daemons, so the process exits when stdin reaches end of file.
        return "import socket, threading, sys\n"
               "t = socket.socket(); t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
               "t.bind(('127.0.0.1', 0)); t.listen(16)\n"
               "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('127.0.0.1', 0))\n"
               "def conn(c):\n"
               "    while True:\n"
               "        d = c.recv(65536)\n"
               "        if not d: break\n"
               "        c.sendall(d)\n"
               "    c.close()\n"
               "def tcp():\n"
               "    while True:\n"
               "        c, _ = t.accept()\n"
               "        threading.Thread(target=conn, args=(c,), daemon=True).start()\n"
               "def udp():\n"
               "    while True:\n"
               "        d, a = u.recvfrom(65536); u.sendto(d, a)\n"
               "threading.Thread(target=tcp, daemon=True).start()\n"
               "threading.Thread(target=udp, daemon=True).start()\n"
               "print(t.getsockname()[1], u.getsockname()[1], flush=True)\n"
               "sys.stdin.read()\n";
    }

    // Starts the peer and waits at most 20 s for its ports.
    bool start()
    {
        int out[2], in[2];
        // Close-on-exec keeps the parent's pipe ends out of the child: with a copy of in[1] it
        // would hold its own stdin open.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
            error = "pipe";
            return false;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawnattr_t at;
        posix_spawnattr_init(&at);
        posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
        // Group 0 makes the child the leader of a new group whose id is its pid, so kill(-pid)
        // spares the test program.
        posix_spawnattr_setpgroup(&at, 0);
        const char *argv[] = {"python3", "-c", script(), nullptr};
        int r = posix_spawnp(&pid, "python3", &fa, &at, (char **)argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&at);
        // With the parent's copy closed, a child that dies early gives end of file at once instead
        // of a 20 s wait.
        close(out[1]);
        close(in[0]);
        stdin_fd = in[1]; // the peer ends when this closes
        if (r != 0) {
            pid = -1;
            close(out[0]);
            error = "python3 could not be started";
            return false;
        }
        std::string line;
        struct timespec t0;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        while (line.find('\n') == std::string::npos) {
            struct timespec t;
            clock_gettime(CLOCK_MONOTONIC, &t);
            // Recomputed on each pass, so output in pieces cannot stretch the limit: after 1.5 s,
            // 18500 ms remain.
            long left =
                20000 - ((t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000);
            struct pollfd p = {out[0], POLLIN, 0};
            if (left <= 0 || poll(&p, 1, (int)left) <= 0)
                break;
            char buf[64];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            line.append(buf, (size_t)n);
        }
        close(out[0]);
        if (sscanf(line.c_str(), "%d %d", &tcp_port, &udp_port) != 2) {
            error = "the echo peer did not report its ports: " + line;
            return false;
        }
        return true;
    }

    ~HostPeer()
    {
        if (stdin_fd >= 0)
            close(stdin_fd);
        if (pid > 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

  private:
    int stdin_fd = -1;
};
