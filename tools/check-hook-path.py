#!/usr/bin/env python3
"""Checks the receive hook's ordinary path in Korvane.dll as it ships.

The hook's entry is found by the linker's map (the DLL keeps no symbols):
the function's section gives its start and its size. Its instructions are
disassembled with the mingw objdump and every path from the entry is walked,
both ways at each conditional branch. A path that ends in the hook's own
return hands an ordinary datagram back to the host; a path that jumps out of
the function is the extension path, which is not counted. Every returning
path must

- be at most LIMIT instructions long,
- call recvfrom exactly once, through the DLL's own import address table
  entry for ws2_32's recvfrom (not the host's slot, not a helper),
- call nothing else, and
- end in "ret $0x18", the socket convention's removal of six arguments.

Usage: check-hook-path.py Korvane.dll Korvane.map [limit]
"""
import re
import subprocess
import sys

OBJDUMP = "i686-w64-mingw32-objdump"
SYMBOL = "ReceiveHook@24"


def fail(message):
    print(f"check-hook-path: {message}", file=sys.stderr)
    sys.exit(1)


def hook_extent(map_path):
    """(start, size) of the hook's code, from the section that holds it."""
    lines = open(map_path, encoding="utf-8", errors="replace").read().splitlines()
    for i, line in enumerate(lines):
        fields = line.split()
        if len(fields) == 2 and fields[1] in (SYMBOL, "_" + SYMBOL) and fields[0].startswith("0x"):
            start = int(fields[0], 16)
            # The section line above: ".text$name 0xaddr 0xsize object" on one
            # line, or the name alone with the figures on the next.
            for j in range(i - 1, max(i - 3, -1), -1):
                figures = re.match(r"^\s*(?:\S+\s+)?(0x[0-9a-fA-F]+)\s+(0x[0-9a-fA-F]+)\s+\S", lines[j])
                if figures and int(figures.group(1), 16) == start:
                    return start, int(figures.group(2), 16)
            # No section of its own: the hook ends where the next symbol begins.
            following = [address for address in symbol_addresses(lines) if address > start]
            if following:
                return start, min(following) - start
            fail(f"{SYMBOL} at {start:#x} in {map_path}, but nothing there gives its end")
    fail(f"{SYMBOL} is not in {map_path}")


def symbol_addresses(lines):
    for line in lines:
        fields = line.split()
        if len(fields) == 2 and fields[0].startswith("0x") and not fields[1].startswith("0x"):
            yield int(fields[0], 16)


def recvfrom_import_slot(dll):
    """Address of the DLL's import address table entry for ws2_32's recvfrom."""
    headers = subprocess.run([OBJDUMP, "-p", dll], check=True, capture_output=True, text=True).stdout
    base = re.search(r"^ImageBase\s+([0-9a-fA-F]+)$", headers, re.M)
    if not base:
        fail(f"no ImageBase in {dll}")
    image_base = int(base.group(1), 16)
    # Each import descriptor: "vma  lookup stamp chain name first-thunk",
    # then the DLL's name and its functions in the order of their slots.
    blocks = re.split(r"\n\s*([0-9a-fA-F]{8})\t([0-9a-fA-F]{8}) ([0-9a-fA-F]{8}) ([0-9a-fA-F]{8}) "
                      r"([0-9a-fA-F]{8}) ([0-9a-fA-F]{8})\n", headers)
    for k in range(1, len(blocks) - 6, 7):
        first_thunk = int(blocks[k + 5], 16)
        body = blocks[k + 6]
        name = re.search(r"DLL Name: (\S+)", body)
        if not name or name.group(1).lower() != "ws2_32.dll":
            continue
        members = re.findall(r"^\t[0-9a-fA-F]+\t\s*\d+\s+(\S+)", body, re.M)
        if "recvfrom" not in members:
            fail("Korvane.dll does not import recvfrom from ws2_32.dll")
        return image_base + first_thunk + 4 * members.index("recvfrom")
    fail("Korvane.dll imports nothing from ws2_32.dll")


def disassemble(dll, start, size):
    """Instructions of [start, start + size): address -> (mnemonic, operands, next address)."""
    listing = subprocess.run(
        [OBJDUMP, "-d", "--no-show-raw-insn", f"--start-address={start:#x}",
         f"--stop-address={start + size:#x}", dll],
        check=True, capture_output=True, text=True).stdout
    rows = []
    for line in listing.splitlines():
        match = re.match(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
        if match:
            rows.append((int(match.group(1), 16), match.group(2), match.group(3).strip()))
    if not rows or rows[0][0] != start:
        fail(f"nothing disassembled at {start:#x}")
    code = {}
    for i, (address, mnemonic, operands) in enumerate(rows):
        following = rows[i + 1][0] if i + 1 < len(rows) else start + size
        code[address] = (mnemonic, operands, following)
    return code


def branch_target(operands):
    match = re.match(r"^(?:0x)?([0-9a-f]+)\b", operands)
    return int(match.group(1), 16) if match else None


def returning_paths(code, entry):
    """Every path from entry that ends in a return inside the function."""
    found = []
    stack = [(entry, [])]
    while stack:
        address, path = stack.pop()
        if address not in code:
            continue  # left the function: the extension path
        if address in (a for a, _, _ in path):
            fail(f"a loop at {address:#x} on the ordinary path")
        mnemonic, operands, following = code[address]
        path = path + [(address, mnemonic, operands)]
        if mnemonic.startswith("ret"):
            found.append(path)
        elif mnemonic.startswith("jmp"):
            target = branch_target(operands)
            if target is None:
                continue  # an indirect jump leaves the function
            stack.append((target, path))
        elif re.match(r"^j[a-z]+$", mnemonic):
            target = branch_target(operands)
            if target is None:
                fail(f"a conditional branch without a target at {address:#x}")
            stack.append((target, path))
            stack.append((following, path))
        else:
            stack.append((following, path))
    return found


def main():
    if len(sys.argv) not in (3, 4):
        fail("usage: check-hook-path.py Korvane.dll Korvane.map [limit]")
    dll, map_path = sys.argv[1], sys.argv[2]
    limit = int(sys.argv[3]) if len(sys.argv) == 4 else 13
    start, size = hook_extent(map_path)
    slot = recvfrom_import_slot(dll)
    code = disassemble(dll, start, size)
    paths = returning_paths(code, start)
    if not paths:
        fail("no path of the hook returns to the host")
    failed = False
    longest = max(paths, key=len)
    for path in paths:
        calls = [operands for _, mnemonic, operands in path if mnemonic.startswith("call")]
        problems = []
        if len(path) > limit:
            problems.append(f"{len(path)} instructions, more than {limit}")
        if calls != [f"*{slot:#x}"]:
            problems.append(f"calls {calls or 'nothing'} instead of recvfrom's import slot *{slot:#x} alone")
        if path[-1][1:] != ("ret", "$0x18"):
            problems.append(f"ends in '{path[-1][1]} {path[-1][2]}' instead of 'ret $0x18'")
        if problems:
            failed = True
            print("check-hook-path: an ordinary path of the hook: " + "; ".join(problems), file=sys.stderr)
            for address, mnemonic, operands in path:
                print(f"  {address:#x}  {mnemonic} {operands}", file=sys.stderr)
    if failed:
        sys.exit(1)
    print(f"check-hook-path: {SYMBOL} at {start:#x}: {len(paths)} ordinary paths, the longest "
          f"{len(longest)} instructions (at most {limit}), recvfrom through the import slot {slot:#x}")
    for address, mnemonic, operands in longest:
        print(f"  {address:#x}  {mnemonic} {operands}")


if __name__ == "__main__":
    main()
