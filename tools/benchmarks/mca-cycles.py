#!/usr/bin/env python3
"""Estimated cycles per frame from per-block execution counts and llvm-mca.

Reads, per scenario, the block counts of two runs of different lengths
(tools/benchmarks/qemu-blocks.c) and qemu's -d page log of the longer one;
takes the executions per frame of each translated block (the difference of
the two runs over the difference in frames, so start-up and set-up cancel),
finds each block's instructions in the program's or library's disassembly,
has llvm-mca time each block as a straight line repeated ITERATIONS times,
and sums cycles per iteration x executions per frame over every block.
See mca-cycles.sh for what the figure does and does not include.

  mca-cycles.py ARCH RUNNER WORKDIR FRAMES SCENARIO...
  (WORKDIR holds SCENARIO.short, SCENARIO.long and SCENARIO.page)
"""
import bisect
import collections
import concurrent.futures
import os
import re
import struct
import subprocess
import sys

ITERATIONS = 100  # repeats per block: enough that pipeline fill and drain weigh little
TOP = 12  # functions listed per scenario

MODELS = {
    # arch: (objdump, llvm-mca arguments for code in Thumb-2 or A64, for code in A32)
    'aarch64': ('aarch64-linux-gnu-objdump', ['-mtriple=aarch64-linux-gnu', '-mcpu=cortex-a53'], None),
    'armv7': ('arm-linux-gnueabihf-objdump',
              ['-mtriple=thumbv7-linux-gnueabihf', '-mcpu=cortex-a9', '-mattr=+neon'],
              ['-mtriple=armv7-linux-gnueabihf', '-mcpu=cortex-a9', '-mattr=+neon']),
}
CONDS = 'eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al'
INVERSE = dict(eq='ne', ne='eq', cs='cc', hs='lo', cc='cs', lo='hs', mi='pl', pl='mi', vs='vc', vc='vs',
               hi='ls', ls='hi', ge='lt', lt='ge', gt='le', le='gt')


def load_blocks(path):
    counts = collections.Counter()
    maps = []
    for line in open(path):
        f = line.split()
        if f[0] == 'map':
            maps.append((int(f[1], 16), int(f[2], 16), int(f[3], 16), f[4]))
        else:
            counts[(int(f[0], 16), int(f[1]), int(f[2]))] += int(f[3])
    return counts, maps


def guest_base(page_log):
    for line in open(page_log):
        m = re.match(r'guest_base\s+(\S+)', line)
        if m:
            return 0 if m.group(1) == '(nil)' else int(m.group(1), 16)
    return 0


class Image:
    """One ELF file's disassembly: address -> (text, function), per mode."""

    def __init__(self, objdump, path, arm):
        self.objdump, self.path, self.arm = objdump, path, arm
        self.loads = []
        for line in subprocess.run(['readelf', '-lW', path], capture_output=True, text=True).stdout.splitlines():
            f = line.split()
            if f and f[0] == 'LOAD':
                self.loads.append((int(f[1], 16), int(f[2], 16), int(f[4], 16)))
        self.modes = {}

    def vaddr(self, file_offset):
        for off, va, size in self.loads:
            if off <= file_offset < off + size:
                return file_offset - off + va
        return None

    def listing(self, mode):
        # mode None: as the file says; 'thumb'/'arm': the ARMv7 instruction
        # set forced (qemu's block, instructions and bytes, says which fits).
        if mode not in self.modes:
            cmd = [self.objdump, '-d', '-C', '--no-show-raw-insn', '-w']
            if mode == 'thumb':
                cmd.append('-Mforce-thumb')
            elif mode == 'arm':  # binutils has no switch to force A32 on a file it takes for Thumb
                cmd = ['llvm-objdump-14', '-d', '-C', '--no-show-raw-insn', '--triple=armv7-linux-gnueabihf']
            addrs, texts, funcs = [], [], []
            cur = '?'
            for line in subprocess.run(cmd + [self.path], capture_output=True, text=True).stdout.splitlines():
                m = re.match(r'^[0-9a-f]+ <(.*)>:$', line)
                if m:
                    cur = m.group(1)
                    continue
                m = re.match(r'^\s+([0-9a-f]+):\s+(.*)$', line)
                if m:
                    addrs.append(int(m.group(1), 16))
                    texts.append(m.group(2))
                    funcs.append(cur)
            self.modes[mode] = (addrs, texts, funcs)
        return self.modes[mode]

    def block(self, start, nbytes, ninsns):
        """The block's instructions, function and instruction set ('a64', 't32'
        or 'a32'), or None if no reading of the bytes gives qemu's instructions."""
        for mode in self.arm_modes() if self.arm else [None]:
            addrs, texts, funcs = self.listing(mode)
            i = bisect.bisect_left(addrs, start)
            # qemu's first instructions from the start, ending where its block
            # ends (it ends a block before an instruction that crosses a page).
            end = start + nbytes
            if (i + ninsns <= len(addrs) and addrs[i] == start and addrs[i + ninsns - 1] < end
                    and (i + ninsns == len(addrs) or addrs[i + ninsns] >= end - 2)):
                j = i + ninsns
                if not self.arm:
                    kind = 'a64'
                elif mode is None:
                    k = bisect.bisect_right(self.mapping, (start, 'z')) - 1
                    kind = 't32' if k >= 0 and self.mapping[k][1] == 't' else 'a32'
                else:
                    kind = 't32' if mode == 'thumb' else 'a32'
                return texts[i:j], strip_function(funcs[i]), kind
        return None

    def arm_modes(self):
        # A file with mapping symbols ($a, $t, $d) says which instruction set
        # each part is in; Debian's libraries are stripped of them, so both are
        # tried, Thumb-2 (the distribution's default) first.
        if self.mapping is None:
            out = subprocess.run(['readelf', '-sW', self.path], capture_output=True, text=True).stdout
            self.mapping = sorted((int(m.group(1), 16), m.group(2))
                                  for m in re.finditer(r':\s+([0-9a-f]+)\s+0\s+NOTYPE\s+LOCAL\s+DEFAULT\s+\d+\s+\$([atd])\b', out))
        return [None] if self.mapping else ['thumb', 'arm']

    mapping = None


def strip_function(name):
    name = re.sub(r'\+0x[0-9a-f]+$', '', name).replace('(anonymous namespace)::', '')
    # Shorten C++ signatures: drop the parameter list and the return type.
    depth, cut = 0, len(name)
    for k, ch in enumerate(name):
        if ch == '(' and depth == 0:
            cut = k
            break
        if ch == '<':
            depth += 1
        elif ch == '>':
            depth -= 1
    return name[:cut].split(' ')[-1] if cut < len(name) else name


# llvm-mca gives a call a latency of 100 cycles; here a call is timed as the
# branch it is (the callee's blocks are counted on their own).
CALLS = {'bl': 'b', 'blr': 'br', 'blx': 'bx'}


def a64_line(text):
    t = text.split('//')[0].strip()
    t = re.sub(r'\s*<[^>]*>', '', t)
    op = t.split()[0]
    if op in ('bl', 'blr'):
        t = CALLS[op] + t[len(op):]
        op = CALLS[op]
    if re.match(r'^(b|bl|b\.(%s)|cbz|cbnz|tbz|tbnz)$' % CONDS, op) or op in ('adrp', 'adr'):
        head, _, _ = t.rpartition(',') if ',' in t else (op, '', '')
        t = (head + ', Ltarget') if ',' in t else op + ' Ltarget'
    elif re.match(r'^(ldr|ldrsw|prfm)\s+[^,]+,\s*[0-9a-f]+$', t):
        t = re.sub(r',\s*[0-9a-f]+$', ', Ltarget', t)
    return t


def t32_lines(texts):
    """Thumb-2 as llvm-mca reads it: llvm-mca does not take an it instruction,
    so it is dropped and the instructions it made conditional lose their
    condition (a Cortex-A issues a failed conditional instruction all the same)."""
    out, pending = [], []
    for text in texts:
        text = re.sub(r'\s*<[^>]*>', '', text)
        t = text.split('@')[0].strip()
        op = t.split()[0]
        m = re.match(r'^it([te]*)$', op)
        if m:
            cond = t.split()[1]
            pending = [cond] + [cond if c == 't' else INVERSE[cond] for c in m.group(1)]
            continue
        if pending:
            cond = pending.pop(0)
            base, dot, suffix = op.partition('.')
            if base.endswith(cond) and len(base) > len(cond):
                op = base[:-len(cond)] + dot + suffix
                t = op + t[len(base) + len(dot) + len(suffix):]
        m = re.match(r'^(vmov\.f(32|64))\s+([sdq]\d+),\s*#-?\d+$', t)
        if m and '@' in text:  # objdump shows the encoded immediate, then its value as float bits after the @
            t = '%s %s, #%r' % (m.group(1), m.group(3), float_of(text.split('@')[1].split()[0]))
        # The encoding's width (.w, .n) is left to the assembler: llvm-mca-14
        # refuses some explicit wide forms (ldr.w with a negative offset).
        if re.match(r'^[a-z]+\.[wn]$', op):
            t = op[:-2] + t[len(op):]
            op = op[:-2]
        out += arm_common(t, op)
    return out


def float_of(hexbits):
    return struct.unpack('<f', int(hexbits, 16).to_bytes(4, 'little'))[0]


def a32_lines(texts):
    out = []
    for text in texts:
        t = re.sub(r'\s*<[^>]*>', '', text).split('@')[0].strip()
        out += arm_common(t, t.split()[0])
    return out


def registers(listing):
    """'r4, r5, d8-d10' -> ['r4', 'r5', 'd8', 'd9', 'd10']."""
    regs = []
    for part in listing.split(','):
        part = part.strip()
        m = re.match(r'^([rsd])(\d+)-[rsd]?(\d+)$', part)
        regs += ['%s%d' % (m.group(1), k) for k in range(int(m.group(2)), int(m.group(3)) + 1)] if m else [part]
    return regs


def split_memory(t, op):
    """The ARMv7 Cortex-A9 model of llvm-mca-14 cannot time a load or store of a
    register list (no scheduling class for the variable write) and crashes on
    some mixes of writeback addressing: a list becomes one load or store per
    register, and a writeback its own add, which is how a single-issue core
    spends them, give or take a cycle."""
    m = re.match(r'^(ldm\w*|stm\w*|push|pop|vldm\w*|vstm\w*|vpush|vpop)\s+(?:(\w+)(!?),\s*)?\{(.*)\}$', t)
    if m:
        kind, base, regs = m.group(1), m.group(2) or 'sp', registers(m.group(4))
        back = m.group(3) == '!' or kind in ('push', 'pop', 'vpush', 'vpop')
        load = kind.startswith(('ldm', 'pop', 'vldm', 'vpop'))
        size = {'d': 8}.get(regs[0][0], 4)
        down = kind in ('push', 'vpush') or kind.endswith('db')
        first = -size * len(regs) if down else 0
        vector = regs[0][0] in 'sd' and regs[0] != 'sp'
        mnemonic = ('vldr' if vector else 'ldr') if load else ('vstr' if vector else 'str')
        out = ['%s %s, [%s, #%d]' % (mnemonic, r, base, first + size * k) for k, r in enumerate(regs)]
        if back:
            out.append('add %s, %s, #%d' % (base, base, -size * len(regs) if down else size * len(regs)))
        return out
    m = re.match(r'^((?:ldr|str)\w*)\s+(.+?),\s*\[(\w+),\s*(#?-?\w+)\]!$', t)
    if m:
        return ['%s %s, [%s, %s]' % m.groups(), 'add %s, %s, %s' % (m.group(3), m.group(3), m.group(4))]
    m = re.match(r'^((?:ldr|str)\w*)\s+(.+?),\s*\[(\w+)\],\s*(#?-?\w+)$', t)
    if m:
        return ['%s %s, [%s]' % m.groups()[:3], 'add %s, %s, %s' % (m.group(3), m.group(3), m.group(4))]
    return [t]


def arm_common(t, op):
    base = op.partition('.')[0]
    # llvm-mca-14 reads a vector immediate's bits only unsigned.
    m = re.match(r'^(vmov|vmvn|vorr|vbic)(\.i\d+\s+[dq]\d+,\s*)#(-\d+)$', t)
    if m:
        t = '%s%s#%#x' % (m.group(1), m.group(2), int(m.group(3)) & 0xffffffff)
    # Nor a compare with zero: timed as the compare of two registers.
    m = re.match(r'^(vc(?:eq|ge|gt|le|lt)\.f32)\s+([dq]\d+),\s*([dq]\d+),\s*#0$', t)
    if m:
        t = '%s %s, %s, %s' % (m.group(1), m.group(2), m.group(3), m.group(3))
    # The Cortex-A9 model has no vswp; timed as the one NEON move it costs.
    m = re.match(r'^vswp\s+([dq]\d+),\s*([dq]\d+)$', t)
    if m:
        t = 'vorr %s, %s, %s' % (m.group(1), m.group(2), m.group(2))
    if base in ('bl', 'blx'):
        base = 'bx' if re.match(r'^blx\s+(r\d+|lr|ip)$', t) else 'b'
        t = base + ' ' + t.split(None, 1)[1]
    if re.match(r'^(b|bl|blx|b(%s))$' % CONDS, base) and re.search(r'\s[0-9a-f]+$', t):
        t = re.sub(r'\s[0-9a-f]+$', ' Ltarget', t)
    elif base in ('cbz', 'cbnz', 'adr') or re.match(r'^(ldr\w*|vldr)$', base) and re.search(r',\s*[0-9a-f]+$', t):
        t = re.sub(r',\s*[0-9a-f]+$', ', Ltarget', t)
    return split_memory(t, op)


# What a line llvm-mca cannot read is timed as: one simple integer move.
NOP = {'a64': 'mov x16, x16', 't32': 'mov r12, r12', 'a32': 'mov r12, r12'}


def normal(text):
    """An instruction as llvm-mca prints it back and objdump wrote it, made comparable."""
    t = re.sub(r'\s+', '', text.lower())
    return re.sub(r'^(ldm|stm)ia', r'\1', re.sub(r'^([a-z]+)\.[wn]', r'\1', t))


def first_failing(args, header, lines, where):
    """The line of the first instruction llvm-mca stops at, by halving: the shortest
    prefix of the instructions (regions dropped) that llvm-mca still refuses."""
    order = sorted(where)
    body = {n: lines[n - 1 - header.count('\n')] for n in order}

    def fails(count):
        src = header + 'Ltarget:\n' + '\n'.join(body[n] for n in order[:count]) + '\n'
        r = subprocess.run(['llvm-mca-14'] + args + ['-iterations=3', '-'], input=src, capture_output=True, text=True)
        return r.returncode != 0
    lo, hi = 1, len(order)
    while lo < hi:
        mid = (lo + hi) // 2
        if fails(mid):
            hi = mid
        else:
            lo = mid + 1
    return order[lo - 1]


def run_mca(args, regions, kind):
    """Cycles per iteration of each region; lines llvm-mca cannot read become nops (counted)."""
    regions = [list(r) for r in regions]
    replaced = []  # (region, text) of the lines timed as a nop
    header = {'a64': '', 't32': '.syntax unified\n.thumb\n', 'a32': '.syntax unified\n.arm\n'}[kind]
    for _ in range(200):
        lines, where = [header + 'Ltarget:'], {}
        for k, r in enumerate(regions):
            lines.append('# LLVM-MCA-BEGIN b%d' % k)
            for i, t in enumerate(r):
                lines.append(t)
                where[len(lines) + header.count('\n')] = (k, i)
            lines.append('# LLVM-MCA-END')
        src = '\n'.join(lines) + '\n'
        r = subprocess.run(['llvm-mca-14'] + args + ['-iterations=%d' % ITERATIONS, '-summary-view',
                            '-instruction-info=0', '-resource-pressure=0', '-'],
                           input=src, capture_output=True, text=True)
        bad = set(int(x) for x in re.findall(r'<stdin>:(\d+):\d+: error', r.stderr))
        m = re.search(r'note: instruction: \t?(.*)', r.stderr)
        if not bad and m:
            want = normal(m.group(1))
            bad = set(n for n, (k, i) in where.items() if normal(regions[k][i]) == want)
            if not bad:
                bad = {first_failing(args, header, lines, where)}
        if not bad and r.returncode != 0:
            # llvm-mca-14 itself fails on a few instructions of the Cortex-A9 model.
            bad = {first_failing(args, header, lines, where)}
            sys.stderr.write('llvm-mca failed on: %s\n' % lines[min(bad) - 1 - header.count('\n')])
        if not bad:
            break
        for n in bad:
            if n in where:
                k, i = where[n]
                replaced.append((k, regions[k][i]))
                regions[k][i] = NOP[kind]
            else:
                sys.exit('llvm-mca: cannot place error at line %d: %s' % (n, r.stderr[-2000:]))
    cycles = []
    for m in re.finditer(r'Total Cycles:\s+(\d+)', r.stdout):
        cycles.append(int(m.group(1)) / ITERATIONS)
    if len(cycles) != len(regions):
        sys.exit('llvm-mca: %d regions, %d results: %s' % (len(regions), len(cycles), r.stderr[-3000:]))
    return cycles, replaced


def main():
    arch, runner, work, frames = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    scenarios = sys.argv[5:]
    objdump, args_t, args_a = MODELS[arch]
    images = {}
    per_scenario = {}
    blocks = {}  # (path, vaddr, bytes) -> (kind, lines, function)
    unread = collections.Counter()
    for s in scenarios:
        short, _ = load_blocks(os.path.join(work, s + '.short'))
        long_, maps = load_blocks(os.path.join(work, s + '.long'))
        gb = guest_base(os.path.join(work, s + '.page'))
        starts = sorted(maps)
        rows = []
        for key in set(short) | set(long_):
            per_frame = (long_[key] - short[key]) / frames
            if per_frame == 0:
                continue
            start, nbytes, ninsns = key
            host = start + gb
            k = bisect.bisect_right(starts, (host, float('inf'))) - 1
            ident = None
            if k >= 0 and starts[k][0] <= host < starts[k][1]:
                m0, m1, off, path = starts[k]
                if path not in images:
                    images[path] = Image(objdump, path, arch == 'armv7')
                va = images[path].vaddr(host - m0 + off)
                if va is not None:
                    ident = (path, va, nbytes)
                    if ident not in blocks:
                        got = images[path].block(va, nbytes, ninsns)
                        if got is None:
                            blocks[ident] = None
                        else:
                            texts, func, kind = got
                            convert = {'a64': lambda ts: [a64_line(t) for t in ts], 't32': t32_lines,
                                       'a32': a32_lines}[kind]
                            blocks[ident] = (kind, convert(texts), func)
            rows.append((ident, ninsns, per_frame))
        per_scenario[s] = rows

    by_kind = collections.defaultdict(list)
    for ident, b in blocks.items():
        if b is not None:
            by_kind[b[0]].append(ident)
    cycles, nopped = {}, collections.defaultdict(list)
    jobs = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
        for kind, idents in by_kind.items():
            args = args_a if kind == 'a32' else args_t
            chunk = max(1, len(idents) // 6 + 1)
            for c in range(0, len(idents), chunk):
                part = idents[c:c + chunk]
                jobs.append((part, pool.submit(run_mca, args, [blocks[i][1] for i in part], kind)))
        for part, fut in jobs:
            cyc, rep = fut.result()
            for ident, c in zip(part, cyc):
                cycles[ident] = c
            for k, text in rep:
                nopped[part[k]].append(text)

    model = ('cortex-a53 (llvm-mca-14, in-order model)' if arch == 'aarch64' else
             'cortex-a9 +neon (llvm-mca-14; an out-of-order model: LLVM 14 has no Cortex-A7/A8 model)')
    print('%s, %s' % (arch, model))
    print('runner %s' % runner)
    for s in scenarios:
        insns = cyc = unread_insns = 0.0
        funcs = collections.defaultdict(lambda: [0.0, 0.0])
        for ident, ninsns, per_frame in per_scenario[s]:
            insns += ninsns * per_frame
            b = blocks.get(ident)
            if ident is None or b is None:
                if os.environ.get('QLUME_MCA_BLOCKS'):
                    print('   unread block %s %.2f per frame, %d instructions' % (ident, per_frame, ninsns))
                unread_insns += ninsns * per_frame
                name = '(unread)' if ident is None else os.path.basename(ident[0]) + ' (unread)'
                funcs[name][0] += ninsns * per_frame
                continue
            c = cycles[ident] * per_frame
            cyc += c
            name = b[2] if ident[0] == os.path.realpath(runner) else '%s [%s]' % (b[2], os.path.basename(ident[0]))
            funcs[name][0] += ninsns * per_frame
            funcs[name][1] += c
        # Instructions rounded down, as count-insns.sh's integer division does.
        print('%s %s: %s instructions per frame, %s estimated cycles per frame (%.2f instructions per cycle)'
              % (arch, s, format(int(insns + 1e-6), ','), format(round(cyc), ','), insns / cyc if cyc else 0))
        lost = collections.Counter()
        for ident, ninsns, per_frame in per_scenario[s]:
            for text in nopped.get(ident, []):
                lost[text if os.environ.get('QLUME_MCA_BLOCKS') else text.split()[0]] += per_frame
        if lost:
            print('   %.1f instructions per frame llvm-mca could not read, timed as a move: %s'
                  % (sum(lost.values()), ', '.join('%s %.1f' % kv for kv in lost.most_common(6) if kv[1] >= 0.05)))
        if unread_insns:
            print('   %.1f instructions per frame (%.2f %%) in blocks not found in a disassembly: no cycles counted'
                  % (unread_insns, 100 * unread_insns / insns))
        print('   %-44s %10s %10s %6s' % ('function', 'insns', 'cycles', 'share'))
        for name, (n, c) in sorted(funcs.items(), key=lambda kv: -kv[1][1])[:TOP]:
            print('   %-44s %10.1f %10.1f %5.1f%%' % (name[:44], n, c, 100 * c / cyc if cyc else 0))
    show = int(os.environ.get('QLUME_MCA_BLOCKS', '0'))
    if show:
        # The costliest blocks of the last scenario, for a look at what llvm-mca saw.
        rows = [(cycles[i] * pf, i, pf) for i, _, pf in per_scenario[scenarios[-1]] if i in cycles]
        for c, ident, pf in sorted(rows, reverse=True)[:show]:
            kind, lines, func = blocks[ident]
            print('\n%s %s+%#x: %.2f per frame x %.2f cycles (%d instructions) = %.1f cycles per frame'
                  % (func, os.path.basename(ident[0]), ident[1], pf, cycles[ident], len(lines), c))
            for t in lines:
                print('    ' + t)


if __name__ == '__main__':
    main()
