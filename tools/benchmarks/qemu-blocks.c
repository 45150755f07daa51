/* qemu-user plug-in: how often each translated block ran.
 *
 * qemu translates the guest code in straight runs that end at a branch (a
 * basic block, or the part of one after a branch into its middle) and can
 * count each run's executions inline, at little cost. At exit it writes one
 * line per block that ran: "START BYTES INSNS COUNT" (hexadecimal guest
 * address, then decimal), to the file named by QEMU_BLOCKS_OUT (standard
 * error if unset). A block translated twice (after a flush) appears twice;
 * the reader adds the lines of the same start and length. Then the host's
 * file mappings, "map START END OFFSET PATH" (as in
 * /proc/self/maps): the guest's program and libraries are among them, at
 * their guest address plus qemu's guest base (printed by -d page), so the
 * reader can tell which file and function each block belongs to (qemu maps
 * guest code without the host's execute right, so every file mapping is
 * listed).
 * Built with the native compiler: cc -O2 -shared -fPIC qemu-blocks.c
 * Loaded with: qemu-aarch64 -L /usr/aarch64-linux-gnu -plugin ./lib.so PROGRAM
 * Not thread-safe (the counters are plain adds): use it on one thread. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

/* The few declarations of qemu's plug-in interface (version 1) used here. */
typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
typedef struct qemu_info_t qemu_info_t;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb* tb);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void* userdata);
extern void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
extern size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
extern uint64_t qemu_plugin_tb_vaddr(const struct qemu_plugin_tb* tb);
extern struct qemu_plugin_insn* qemu_plugin_tb_get_insn(const struct qemu_plugin_tb* tb, size_t idx);
extern uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn* insn);
extern size_t qemu_plugin_insn_size(const struct qemu_plugin_insn* insn);
extern void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb* tb, enum qemu_plugin_op op, void* ptr,
                                                     uint64_t imm);
extern void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void* userdata);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

struct block {
    uint64_t start, count;
    uint32_t bytes, insns;
};

/* The translator runs on one thread in qemu-user. A block
 * keeps its slot's address for its inline counter, so the table is a list of
 * fixed chunks rather than one array that moves. */
enum { kChunk = 65536, kMaxChunks = 256 };
static struct block* chunks[kMaxChunks];
static size_t used;

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb* tb)
{
    (void)id;
    const size_t n = qemu_plugin_tb_n_insns(tb);
    if (n == 0 || used >= (size_t)kChunk * kMaxChunks) {
        return;
    }
    if (used % kChunk == 0) {
        chunks[used / kChunk] = calloc(kChunk, sizeof(struct block));
        if (chunks[used / kChunk] == NULL) {
            return;
        }
    }
    struct block* b = &chunks[used / kChunk][used % kChunk];
    ++used;
    const struct qemu_plugin_insn* last = qemu_plugin_tb_get_insn(tb, n - 1);
    b->start = qemu_plugin_tb_vaddr(tb);
    b->bytes = (uint32_t)(qemu_plugin_insn_vaddr(last) + qemu_plugin_insn_size(last) - b->start);
    b->insns = (uint32_t)n;
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &b->count, 1);
}

static void at_exit(qemu_plugin_id_t id, void* p)
{
    (void)id;
    (void)p;
    const char* name = getenv("QEMU_BLOCKS_OUT");
    FILE* out = name != NULL ? fopen(name, "w") : stderr;
    if (out == NULL) {
        perror(name);
        return;
    }
    for (size_t i = 0; i < used; ++i) {
        const struct block* b = &chunks[i / kChunk][i % kChunk];
        if (b->count != 0) {
            fprintf(out, "%llx %u %u %llu\n", (unsigned long long)b->start, b->bytes, b->insns,
                    (unsigned long long)b->count);
        }
    }
    FILE* maps = fopen("/proc/self/maps", "r");
    char line[4096];
    while (maps != NULL && fgets(line, sizeof line, maps) != NULL) {
        unsigned long long start, end, offset;
        char perms[8], path[3072];
        path[0] = 0;
        if (sscanf(line, "%llx-%llx %7s %llx %*s %*s %3071s", &start, &end, perms, &offset, path) == 5 &&
            path[0] == '/') {
            fprintf(out, "map %llx %llx %llx %s\n", start, end, offset, path);
        }
    }
    if (maps != NULL) {
        fclose(maps);
    }
    if (out != stderr) {
        fclose(out);
    }
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc,
                                                               char** argv)
{
    (void)info;
    (void)argc;
    (void)argv;
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_atexit_cb(id, at_exit, NULL);
    return 0;
}
