#!/usr/bin/env bash
# Static cost of the search kernels: instructions per nonce, by class, read from the
# compiled machine code. No GPU needed.
#
#   bench/kernel-isa.sh [--header-len BYTES] [--keep DIR]
#
# What it builds (from the same sources and flags as the build):
#   - d_find_nonce<2u> and d_find_nonce<1u> for sm_86 (nvcc -cubin -O3), disassembled by
#     nvdisasm (CUDA 13's nvdisasm/cuobjdump come from PyPI; installed into a private venv
#     under ~/.cache/tazmer if they are not on PATH);
#   - d_find_nonce_opencl for gfx1030 and gfx906 (clang-16, code object v4, -O3, ROCm device
#     libraries), disassembled by llvm-objdump-16.
#
# Method. The disassembly is split into basic blocks, the control-flow graph and its
# dominators are built, and the natural loop of every back edge is found (a back edge is
# an edge whose target dominates its source). The per-nonce loop is the loop that contains the loop over
# the middle blocks of the message and no deeper nesting: one trip of it hashes N nonces
# (N = 2 for d_find_nonce<2u>, else 1) through block 0, one middle block and the last
# block. For a header of L bytes (message of L bytes, nonce included) the per-trip cost
# is body + (middle blocks - 1) x middle-loop body, with middle blocks = ceil(L/64) - 2;
# the default L = 180 has exactly one middle block, so it is the loop's static size.
# Every instruction of the loop counts once, including the few on the rarely taken hit
# branch (the hit test itself, the call or jump that records); per nonce = per trip / N.
#
# Classes. sm_86: "alu" is the integer/logic pipe (LOP3, SHF, PRMT, IADD3, ISETP, MOV,
# SEL, LEA, ...), "imad" the multiply-add pipe (every IMAD form), plus uniform-datapath,
# memory and control instructions. AMDGPU: VALU (v_*), SALU (s_* arithmetic), scalar and
# vector memory, and control (branches, waits).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
header_len=180
keep=""
while [[ $# -gt 0 ]]; do
    case "$1" in
        --header-len) header_len=$2; shift 2 ;;
        --keep) keep=$2; shift 2 ;;
        -h|--help) sed -n '2,30p' "$0"; exit 0 ;;
        *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done

work=${keep:-$(mktemp -d)}
mkdir -p "$work"
[[ -z "$keep" ]] && trap 'rm -rf "$work"' EXIT

nvcc=${NVCC:-/usr/local/cuda/bin/nvcc}
clang=${CLANG:-clang-16}
objdump=${LLVM_OBJDUMP:-llvm-objdump-16}
device_libs=${ROCM_DEVICE_LIBS:-/usr/lib/x86_64-linux-gnu/amdgcn/bitcode}

find_nvdisasm() {
    if command -v nvdisasm >/dev/null; then command -v nvdisasm; return; fi
    if [[ -x /usr/local/cuda/bin/nvdisasm ]]; then echo /usr/local/cuda/bin/nvdisasm; return; fi
    local venv=${TAZMER_NVTOOLS_VENV:-$HOME/.cache/tazmer/nvtools}
    local found
    found=$(find "$venv" -name nvdisasm -type f 2>/dev/null | head -1 || true)
    if [[ -z "$found" ]]; then
        echo "installing nvdisasm and cuobjdump from PyPI into $venv" >&2
        python3 -m venv "$venv" >&2
        "$venv/bin/pip" install -q nvidia-cuda-nvdisasm nvidia-cuda-cuobjdump >&2
        found=$(find "$venv" -name nvdisasm -type f | head -1)
    fi
    echo "$found"
}

cuda_report=""
if [[ -x "$nvcc" ]]; then
    nvdisasm=$(find_nvdisasm)
    "$nvcc" -std=c++17 -O3 -cubin -arch=sm_86 -I "$here/blake3-cuda/src" \
        "$here/blake3-cuda/src/cuda/kernel/kernels.cu" -o "$work/kernels.sm_86.cubin"
    "$nvdisasm" -c "$work/kernels.sm_86.cubin" > "$work/kernels.sm_86.sass"
    cuda_report="$work/kernels.sm_86.sass"
else
    echo "nvcc not found at $nvcc: skipping the CUDA kernels" >&2
fi

amd_reports=()
for gfx in gfx1030 gfx906; do
    "$clang" -x cl -cl-std=CL2.0 -target amdgcn-amd-amdhsa -mcpu=$gfx -mcode-object-version=4 \
        -O3 --rocm-device-lib-path="$device_libs" \
        "$here/blake3-cuda/src/opencl/kernel/d_find_nonce_opencl.cl" -o "$work/$gfx.co"
    "$objdump" -d --mcpu=$gfx "$work/$gfx.co" > "$work/$gfx.s"
    amd_reports+=("$gfx=$work/$gfx.s")
done

python3 - "$header_len" "$cuda_report" "${amd_reports[@]}" <<'PY'
import collections
import re
import sys

header_len = int(sys.argv[1])
middle_blocks = max(0, -(-header_len // 64) - 2)


class Insn:
    def __init__(self, addr, op, pred, target=None, kind="plain"):
        self.addr, self.op, self.pred, self.target, self.kind = addr, op, pred, target, kind


def natural_loops(insns):
    """Basic blocks, dominators and natural loops of one function's instruction list."""
    addrs = [i.addr for i in insns]
    index = {a: k for k, a in enumerate(addrs)}
    leaders = {addrs[0]}
    for k, i in enumerate(insns):
        if i.kind != "plain":
            if i.target is not None:
                leaders.add(i.target)
            if k + 1 < len(insns):
                leaders.add(addrs[k + 1])
    starts = sorted(a for a in leaders if a in index)
    blocks = []
    for b, s in enumerate(starts):
        end = index[starts[b + 1]] if b + 1 < len(starts) else len(insns)
        blocks.append(insns[index[s]:end])
    block_of = {blk[0].addr: b for b, blk in enumerate(blocks)}
    succ = [set() for _ in blocks]
    for b, blk in enumerate(blocks):
        last = blk[-1]
        falls = b + 1 < len(blocks)
        if last.kind in ("jump", "branch") and last.target in block_of:
            succ[b].add(block_of[last.target])
        if last.kind in ("end", "jump"):
            falls = False
        if falls:
            succ[b].add(b + 1)
    pred = [set() for _ in blocks]
    for b, ss in enumerate(succ):
        for s in ss:
            pred[s].add(b)
    n = len(blocks)
    dom = [set(range(n)) for _ in range(n)]
    dom[0] = {0}
    changed = True
    while changed:
        changed = False
        for b in range(1, n):
            new = set(range(n))
            for p in pred[b]:
                new &= dom[p]
            new = (new if pred[b] else set()) | {b}
            if new != dom[b]:
                dom[b], changed = new, True
    # One loop per back edge: two loops may share a header (a scan loop and the loop
    # around it that re-enters it), and merging them would hide the inner one.
    loops = []
    for u in range(n):
        for h in succ[u]:
            if h in dom[u]:
                body, stack = {h, u}, ([u] if u != h else [])
                while stack:
                    x = stack.pop()
                    for p in pred[x]:
                        if p not in body:
                            body.add(p)
                            stack.append(p)
                loops.append(frozenset(body))
    return blocks, list(set(loops))


def per_nonce_loop(blocks, loops):
    """The loop whose nested loops are all leaves (the middle-block loop)."""
    def children(l):
        return [m for m in loops if m < l]
    candidates = [l for l in loops
                  if children(l) and all(not children(c) for c in children(l))]
    if not candidates:
        return None, None
    best = max(candidates, key=lambda l: sum(len(blocks[b]) for b in l))
    inner = max(children(best), key=len)
    return best, inner


def count(blocks, body, classify):
    c = collections.Counter()
    for b in body:
        for i in blocks[b]:
            c[classify(i.op)] += 1
    return c


# ---- sm_86 SASS ---------------------------------------------------------------------
SASS_LINE = re.compile(r"^\s*/\*([0-9a-f]{4,})\*/\s+(@!?U?P[T0-9]+\s+)?([A-Z0-9_.]+)(.*);")


def parse_sass(path):
    functions, current, labels = {}, None, {}
    pending = []
    for line in open(path):
        m = re.match(r"^\s*\.text\.(\S+):", line)
        if m:
            current = functions.setdefault(m.group(1), [])
            continue
        m = re.match(r"^(\.L_x_\d+):", line)
        if m:
            pending.append(m.group(1))
            continue
        m = SASS_LINE.match(line)
        if not m or current is None:
            continue
        addr = int(m.group(1), 16)
        for label in pending:
            labels[label] = addr
        pending = []
        op, rest = m.group(3), m.group(4)
        base = op.split(".")[0]
        label = re.search(r"`\((\.L_x_\d+)\)", rest)
        predicated = m.group(2) is not None
        kind, target = "plain", None
        if base == "BRA":
            kind, target = ("branch" if predicated else "jump"), label.group(1)
        elif base == "CALL" and label:
            # ptxas leaves some loops through a CALL.REL.NOINC to a local label.
            kind, target = "branch", label.group(1)
        elif base in ("EXIT", "RET"):
            kind = "branch" if predicated else "end"  # a predicated exit may fall through
        current.append(Insn(addr, op, predicated, target, kind))
    for insns in functions.values():
        for i in insns:
            if i.target is not None:
                i.target = labels[i.target]
    return functions


def sass_class(op):
    base = op.split(".")[0]
    if base.startswith("IMAD"):
        return "imad"
    if base in ("BRA", "CALL", "RET", "EXIT", "BSSY", "BSYNC", "BREAK", "WARPSYNC", "NOP", "BMOV"):
        return "control"
    if base in ("LDC", "LDG", "STG", "LD", "ST", "LDL", "STL", "LDS", "STS", "ATOM", "ATOMG",
                "RED", "ULDC"):
        return "memory"
    if base.startswith("U"):
        return "uniform"
    return "alu"


def report_sass(path):
    for name, insns in parse_sass(path).items():
        m = re.search(r"d_find_nonceILj(\d)E", name)
        if not m:
            continue
        n = int(m.group(1))
        blocks, loops = natural_loops(insns)
        body, inner = per_nonce_loop(blocks, loops)
        if body is None:
            print(f"d_find_nonce<{n}u> sm_86: per-nonce loop not found")
            continue
        trip = count(blocks, body, sass_class)
        extra = count(blocks, inner, sass_class)
        for k in extra:
            trip[k] += extra[k] * (middle_blocks - 1)
        print(f"d_find_nonce<{n}u> sm_86, {header_len}-byte header, per nonce (loop trip / {n}):")
        for k in ("alu", "imad", "uniform", "memory", "control"):
            print(f"  {k:8s} {trip[k] / n:8.1f}")
        print(f"  ALU-pipe {trip['alu'] / n:8.1f}   (target <= 1400)")


# ---- AMDGPU ----------------------------------------------------------------------------
def parse_amdgpu(path):
    insns, base = [], None
    for line in open(path):
        m = re.match(r"^([0-9a-f]+) <d_find_nonce_opencl>:", line)
        if m:
            base = int(m.group(1), 16)
            continue
        m = re.match(r"^\s+([a-z_0-9]+)\b.*//\s*([0-9A-F]+):", line)
        if not m or base is None:
            continue
        op, addr = m.group(1), int(m.group(2), 16)
        kind, target = "plain", None
        t = re.search(r"<d_find_nonce_opencl\+0x([0-9a-f]+)>", line)
        if op == "s_branch":
            kind, target = "jump", base + int(t.group(1), 16)
        elif op.startswith("s_cbranch"):
            kind, target = "branch", base + int(t.group(1), 16)
        elif op in ("s_endpgm", "s_setpc_b64"):
            kind = "end"
        insns.append(Insn(addr, op, None, target, kind))
    return insns


def amd_class(op):
    if op.startswith(("v_readlane", "v_writelane", "v_readfirstlane")):
        return "valu"
    if op.startswith("v_"):
        return "valu"
    if op.startswith(("global_", "buffer_", "flat_", "scratch_")):
        return "vmem"
    if op.startswith("s_load") or op.startswith("s_buffer_load"):
        return "smem"
    if op.startswith(("s_cbranch", "s_branch", "s_waitcnt", "s_endpgm", "s_nop", "s_inst_prefetch",
                      "s_delay", "s_clause")):
        return "control"
    return "salu"


def report_amdgpu(gfx, path):
    insns = parse_amdgpu(path)
    blocks, loops = natural_loops(insns)
    body, inner = per_nonce_loop(blocks, loops)
    if body is None:
        print(f"d_find_nonce_opencl {gfx}: per-nonce loop not found")
        return
    trip = count(blocks, body, amd_class)
    extra = count(blocks, inner, amd_class)
    for k in extra:
        trip[k] += extra[k] * (middle_blocks - 1)
    scratch = sum(1 for i in insns if i.op.startswith("scratch_") or "buffer_store" in i.op)
    print(f"d_find_nonce_opencl {gfx}, {header_len}-byte header, per nonce:")
    for k in ("valu", "salu", "smem", "vmem", "control"):
        print(f"  {k:8s} {trip[k]:8d}")
    target = "  (target <= 2000)" if gfx == "gfx1030" else ""
    print(f"  VALU     {trip['valu']:8d}{target}   scratch accesses in the kernel: {scratch}")


if sys.argv[2]:
    report_sass(sys.argv[2])
for arg in sys.argv[3:]:
    gfx, path = arg.split("=", 1)
    report_amdgpu(gfx, path)
PY
