#!/usr/bin/env python3
"""Fails on a function that leaves the upper halves of the ymm registers dirty.

Code built for SSE runs slowly (on many processors, much slower) after 256-bit code that did not
clear the upper halves with vzeroupper: every routine that uses a ymm register must run vzeroupper
(or vzeroall) before it returns, jumps to another function or calls one built for SSE.

    check-vzeroupper.py [--expect-faults-in PREFIX] OBJDUMP FILE...

Each FILE is a static library or object (its symbols are in it), or a stripped PE module, a ':'
and the file holding its symbols (DT2Vis_Images.dll:DT2Vis_Images.dll.debug).

The state is followed along each function's own jumps: clean on entry, dirty after any use of a
ymm register, clean after vzeroupper; a return, a jump out of the function or a call where it may
be dirty is a fault. A call is no fault where the callee uses ymm registers itself (it is 256-bit
code, and is checked on its own) or belongs to a sanitizer's runtime (instrumented test builds
only). Code that no direct jump reaches takes the state of the function's table jumps.

With --expect-faults-in (the scan's own test) it passes when every function whose name starts with
PREFIX has a fault and no other function has one.
"""
import bisect
import re
import subprocess
import sys

LINE = re.compile(r"^\s*([0-9a-f]+):\s+(.*)$")
LABEL = re.compile(r"^([0-9a-f]+) <(.+)>:$")
RELOCATION = re.compile(r"^R_[A-Z0-9_]+\s+([^+\-\s]+)")
DIRECT = re.compile(r"^(?:0x)?([0-9a-f]+)\b(?:\s+<([^+>]+))?")
CLEARS = ("vzeroupper", "vzeroall")
PREFIXES = ("bnd", "notrack", "rep", "repz", "repnz", "lock", "data16", "ds", "cs")
SANITIZER_RUNTIME = ("__asan_", "__ubsan_", "__tsan_", "__msan_", "__sanitizer_", "__sancov_")


class Function:
    def __init__(self, name, start):
        self.name = name
        self.start = start
        self.end = start
        # (address, mnemonic, operands, callee or jump target name, target address)
        self.instructions = []

    def uses_ymm(self):
        return any("%ymm" in operands for _, _, operands, _, _ in self.instructions)


def split(text):
    parts = text.split("#")[0].split(None, 1)
    while parts and parts[0] in PREFIXES and len(parts) > 1:
        parts = parts[1].split(None, 1)
    if not parts:
        return "", ""
    return parts[0], parts[1].strip() if len(parts) > 1 else ""


def add_line(function, address, text):
    """An instruction, or a relocation naming the symbol of the instruction before it."""
    relocation = RELOCATION.match(text)
    if relocation:
        if function.instructions:
            a, m, o, _, t = function.instructions[-1]
            function.instructions[-1] = (a, m, o, relocation.group(1), t)
        return
    mnemonic, operands = split(text)
    if not mnemonic or mnemonic.startswith("(bad)"):
        return
    target_name, target = None, None
    if mnemonic.startswith(("call", "j", "loop")) and not operands.startswith("*"):
        direct = DIRECT.match(operands)
        if direct:
            target = int(direct.group(1), 16)
            target_name = direct.group(2)
    function.instructions.append((address, mnemonic, operands, target_name, target))
    function.end = max(function.end, address + 1)


def check(functions):
    by_start = {f.start: f for f in functions}
    avx = {f.name for f in functions if f.uses_ymm()}
    faults = []
    for function in functions:
        if function.name in avx:
            faults += check_function(function, by_start, avx)
    return faults


def check_function(function, by_start, avx):
    """Whether the upper state may be dirty before each instruction, over the function's own
    jumps: clean on entry, dirty after a ymm register is used, clean after vzeroupper."""
    code = function.instructions
    index = {address: i for i, (address, _, _, _, _) in enumerate(code)}
    successors = []
    exits = {}  # instruction index -> kind of way out
    table_jumps = []
    for i, (address, mnemonic, operands, name, target) in enumerate(code):
        after = [i + 1] if i + 1 < len(code) else []
        callee = name
        if callee is None and target is not None and target in by_start:
            callee = by_start[target].name
        inside = target is not None and target in index and (name is None or name == function.name)
        if mnemonic.startswith("ret"):
            exits[i] = "ret"
            successors.append([])
        elif mnemonic.startswith("call"):
            if not (callee and (callee in avx or callee.startswith(SANITIZER_RUNTIME))):
                exits[i] = "call"
            successors.append(after)
        elif mnemonic.startswith("jmp"):
            if inside:
                successors.append([index[target]])
            elif target is None and "(" in operands and "," in operands:
                table_jumps.append(i)  # through a table indexed by a register: stays inside
                successors.append([])
            else:
                if not (callee and callee in avx):
                    exits[i] = "jmp"
                successors.append([])
        elif mnemonic.startswith(("j", "loop")):
            successors.append(after + ([index[target]] if inside else []))
        else:
            successors.append(after)
    reached = [False] * len(code)
    for follow in successors:
        for j in follow:
            reached[j] = True
    dirty_in = [False] * len(code)
    seen = [False] * len(code)

    def out_state(i, state):
        mnemonic, operands = code[i][1], code[i][2]
        if mnemonic in CLEARS:
            return False
        return state or "%ymm" in operands

    work = [0] if code else []
    seen[0:1] = [True] if code else []
    while True:
        while work:
            i = work.pop()
            state = out_state(i, dirty_in[i])
            for j in successors[i]:
                if not seen[j] or (state and not dirty_in[j]):
                    seen[j] = True
                    dirty_in[j] = dirty_in[j] or state
                    work.append(j)
        # Code no known jump reaches: a jump table's targets (with the state at the table jump)
        # or padding between blocks.
        through_table = any(out_state(i, dirty_in[i]) for i in table_jumps if seen[i])
        orphans = [i for i in range(len(code)) if not seen[i] and not reached[i]]
        if not orphans:
            break
        for i in orphans:
            seen[i] = True
            dirty_in[i] = through_table
            work.append(i)
    return [
        "%s: %s at %x with the upper ymm state dirty" % (function.name, kind, code[i][0])
        for i, kind in sorted(exits.items())
        if seen[i] and dirty_in[i]
    ]


def objdump(tool, path, relocations):
    command = [tool, "-d", "--no-show-raw-insn"] + (["-r"] if relocations else []) + [path]
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout.splitlines()


def functions_with_labels(lines):
    """Objects and libraries: objdump prints each function's label, relocations name callees."""
    functions = []
    current = None
    for line in lines:
        label = LABEL.match(line)
        if label:
            current = Function(label.group(2), int(label.group(1), 16))
            functions.append(current)
            continue
        if "file format" in line or line.startswith("Disassembly of section"):
            current = None
            continue
        instruction = LINE.match(line)
        if current and instruction:
            add_line(current, int(instruction.group(1), 16), instruction.group(2))
    # In an object file every function's addresses start at its section's: the walk keeps them
    # apart by name (a jump's target label says which function it lands in).
    return functions


def functions_from_symbols(tool, module, symbols):
    """A stripped module: its code split at the function symbols of the file that holds them."""
    nm = tool[: -len("objdump")] + "nm" if tool.endswith("objdump") else "nm"
    listing = subprocess.run([nm, "-n", symbols], check=True, capture_output=True, text=True).stdout
    starts = []
    for line in listing.splitlines():
        parts = line.split()
        if len(parts) != 3 or parts[1] not in "tT" or parts[2].startswith((".", "..@")):
            continue
        address, name = int(parts[0], 16), parts[2]
        # An assembler's local label (function.loop) belongs to its function; the compiler's
        # clones (function.part.0, .isra, .cold, .constprop) are functions of their own.
        if starts and name.startswith(starts[-1][1] + "."):
            suffix = name[len(starts[-1][1]) + 1 :]
            if not suffix.startswith(("part", "isra", "cold", "constprop", "lto_priv")):
                continue
        if not starts or starts[-1][0] != address:
            starts.append((address, name))
    addresses = [a for a, _ in starts]
    functions = [Function(name, address) for address, name in starts]
    for line in objdump(tool, module, False):
        instruction = LINE.match(line)
        if not instruction or LABEL.match(line):
            continue
        address = int(instruction.group(1), 16)
        i = bisect.bisect_right(addresses, address) - 1
        if i >= 0:
            add_line(functions[i], address, instruction.group(2))
    for i, function in enumerate(functions):
        if i + 1 < len(functions):
            function.end = functions[i + 1].start
    return [f for f in functions if f.instructions]


def main(argv):
    expected = None
    if len(argv) > 2 and argv[1] == "--expect-faults-in":
        expected = argv[2]
        argv = argv[:1] + argv[3:]
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    tool = argv[1]
    faults = []
    names = set()
    faulty = set()
    scanned = with_ymm = 0
    for spec in argv[2:]:
        if ":" in spec:
            module, symbols = spec.split(":", 1)
            functions = functions_from_symbols(tool, module, symbols)
        else:
            functions = functions_with_labels(objdump(tool, spec, True))
        scanned += len(functions)
        with_ymm += sum(1 for f in functions if f.uses_ymm())
        name = spec.split(":")[0].rsplit("/", 1)[-1]
        found = check(functions)
        names |= {f.name for f in functions}
        faulty |= {fault.split(":")[0] for fault in found}
        faults += ["%s: %s" % (name, fault) for fault in found]
    for fault in faults:
        print(fault)
    print("%d functions, %d using ymm registers, %d faults" % (scanned, with_ymm, len(faults)))
    if scanned == 0:
        print("no functions found: nothing was checked")
        return 1
    if expected is not None:
        should = {n for n in names if n.startswith(expected)}
        missed = sorted(should - faulty)
        wrong = sorted(faulty - should)
        for n in missed:
            print("expected a fault in %s, found none" % n)
        for n in wrong:
            print("found a fault in %s, expected none" % n)
        return 1 if missed or wrong or not should else 0
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
