/* Preloaded library that hides AVX2 from the processor identification a
 * program reads, so that a function built with target_clones runs its
 * "default" clone on a machine that has AVX2: the x86_64 baseline path, timed
 * on the same machine and from the same library as the AVX2 path, with no
 * build of its own (see tools/benchmarks/x86-baseline.sh).
 *
 * How: Linux can make the cpuid instruction fault (arch_prctl ARCH_SET_CPUID,
 * where the processor supports it: the "cpuid_fault" flag in /proc/cpuinfo).
 * The constructor turns that on; the SIGSEGV handler then executes the
 * faulting cpuid itself, clears the AVX2 bit (leaf 7, sub-leaf 0, EBX bit 5)
 * and steps over the instruction. Every other fault goes to the handler the
 * program installed (sigaction and signal are wrapped for SIGSEGV), or ends
 * the program as it would have.
 *
 * What it covers: identification read after the constructor, i.e. the
 * resolvers of a library the program loads with dlopen (a plug-in), and of
 * libraries loaded after this one. Not the C library's own choice, made in
 * the dynamic loader before any constructor: that one follows GLIBC_TUNABLES
 * (glibc.cpu.hwcaps=-AVX2,...), which the script sets as well.
 * Set NO_AVX2_LOG=1 to have every masked cpuid call reported on stderr.
 * Built with: cc -O2 -shared -fPIC no-avx2.c -o no-avx2.so -ldl */
#define _GNU_SOURCE
#include <cpuid.h>
#include <dlfcn.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#ifndef ARCH_SET_CPUID
#define ARCH_SET_CPUID 0x1012
#endif
enum { kAvx2Bit = 1u << 5 }; /* CPUID.(EAX=7,ECX=0):EBX */

typedef int (*sigaction_fn)(int, const struct sigaction*, struct sigaction*);
static sigaction_fn real_sigaction;
static struct sigaction program_action; /* what the program asked for SIGSEGV */
static int active;
static int log_calls;

static void on_segv(int sig, siginfo_t* info, void* context)
{
    ucontext_t* uc = context;
    greg_t* r = uc->uc_mcontext.gregs;
    /* A faulting cpuid is a general protection fault: SI_KERNEL, no address. */
    if (info->si_code == SI_KERNEL) {
        const unsigned char* ip = (const unsigned char*)r[REG_RIP];
        if (ip[0] == 0x0f && ip[1] == 0xa2) {
            const unsigned leaf = (unsigned)r[REG_RAX], sub = (unsigned)r[REG_RCX];
            unsigned a, b, c, d;
            syscall(SYS_arch_prctl, ARCH_SET_CPUID, 1);
            __cpuid_count(leaf, sub, a, b, c, d);
            syscall(SYS_arch_prctl, ARCH_SET_CPUID, 0);
            if (leaf == 7 && sub == 0) {
                b &= ~(unsigned)kAvx2Bit;
                if (log_calls) {
                    static const char note[] = "no-avx2: cpuid leaf 7 answered without AVX2\n";
                    (void)!write(2, note, sizeof note - 1);
                }
            }
            r[REG_RAX] = a; /* cpuid writes the 32-bit registers, clearing the upper halves */
            r[REG_RBX] = b;
            r[REG_RCX] = c;
            r[REG_RDX] = d;
            r[REG_RIP] += 2;
            return;
        }
    }
    if (program_action.sa_flags & SA_SIGINFO) {
        program_action.sa_sigaction(sig, info, context);
    } else if (program_action.sa_handler != SIG_DFL && program_action.sa_handler != SIG_IGN) {
        program_action.sa_handler(sig);
    } else {
        /* Back to the default action: the instruction faults again and ends the program. */
        struct sigaction dfl;
        memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        real_sigaction(SIGSEGV, &dfl, NULL);
    }
}

__attribute__((visibility("default"))) int sigaction(int sig, const struct sigaction* act, struct sigaction* old)
{
    if (real_sigaction == NULL) {
        real_sigaction = (sigaction_fn)dlsym(RTLD_NEXT, "sigaction");
    }
    if (sig != SIGSEGV || !active) {
        return real_sigaction(sig, act, old);
    }
    if (old != NULL) {
        *old = program_action;
    }
    if (act != NULL) {
        program_action = *act;
        /* Ours stays installed, on the program's alternate stack if it asked for one. */
        struct sigaction ours = *act;
        ours.sa_sigaction = on_segv;
        ours.sa_flags = SA_SIGINFO | (act->sa_flags & SA_ONSTACK);
        return real_sigaction(SIGSEGV, &ours, NULL);
    }
    return 0;
}

__attribute__((visibility("default"))) sighandler_t signal(int sig, sighandler_t handler)
{
    struct sigaction act, old;
    memset(&act, 0, sizeof act);
    act.sa_handler = handler;
    act.sa_flags = SA_RESTART;
    sigemptyset(&act.sa_mask);
    return sigaction(sig, &act, &old) == 0 ? old.sa_handler : SIG_ERR;
}

__attribute__((constructor)) static void start(void)
{
    real_sigaction = (sigaction_fn)dlsym(RTLD_NEXT, "sigaction");
    log_calls = getenv("NO_AVX2_LOG") != NULL;
    memset(&program_action, 0, sizeof program_action);
    program_action.sa_handler = SIG_DFL;
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_sigaction = on_segv;
    act.sa_flags = SA_SIGINFO;
    sigemptyset(&act.sa_mask);
    if (real_sigaction(SIGSEGV, &act, NULL) != 0 || syscall(SYS_arch_prctl, ARCH_SET_CPUID, 0) != 0) {
        fprintf(stderr, "no-avx2: this processor or kernel cannot make cpuid fault (no cpuid_fault)\n");
        exit(3);
    }
    active = 1;
}
