/* LD_PRELOAD library: counts the threads a process creates, by who created them.

   Interposes pthread_create and counts each successful creation as made by the process's main
   thread (gettid() == getpid()) or by any other thread. At exit it writes one line to stderr:

       thread-creations main=<n> other=<n>

   A process that dies by a signal writes nothing. The interposer may run on any thread at any time,
   so it only touches atomics: no locks, no allocation, no stdio.

       gcc -shared -fPIC -O2 -o thread_creations.so thread_creations.c -ldl
       LD_PRELOAD=$PWD/thread_creations.so python3 -c 'import vexal; ...'
*/
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <sys/syscall.h>
#include <unistd.h>

typedef int (*create_fn)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

static _Atomic(create_fn) real_create;
static atomic_ulong from_main;
static atomic_ulong from_other;

static create_fn resolve(void) {
    create_fn f = atomic_load_explicit(&real_create, memory_order_acquire);
    if (!f) {
        /* Normally done by the constructor; two threads racing here store the same pointer. */
        f = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
        atomic_store_explicit(&real_create, f, memory_order_release);
    }
    return f;
}

/* Resolve before any thread exists: dlsym may allocate (its error buffer), which the interposer
   itself must not do. */
__attribute__((constructor)) static void thread_creations_init(void) { resolve(); }

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
    create_fn real = resolve();
    if (!real)
        return EAGAIN;
    int rc = real(thread, attr, start, arg);
    if (rc == 0) {
        /* gettid() needs glibc 2.30; the raw call works everywhere. getpid() is not cached since
           glibc 2.25, so it stays right in a forked child. */
        if ((pid_t)syscall(SYS_gettid) == getpid())
            atomic_fetch_add_explicit(&from_main, 1, memory_order_relaxed);
        else
            atomic_fetch_add_explicit(&from_other, 1, memory_order_relaxed);
    }
    return rc;
}

static char *put_number(char *p, unsigned long v) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        *p++ = digits[--n];
    return p;
}

static char *put_text(char *p, const char *s) {
    while (*s)
        *p++ = *s++;
    return p;
}

__attribute__((destructor)) static void thread_creations_report(void) {
    char line[96];
    char *p = put_text(line, "thread-creations main=");
    p = put_number(p, atomic_load(&from_main));
    p = put_text(p, " other=");
    p = put_number(p, atomic_load(&from_other));
    *p++ = '\n';
    /* One write, so that the line is not split by other output to the same pipe. */
    ssize_t ignored = write(STDERR_FILENO, line, (size_t)(p - line));
    (void)ignored;
}
