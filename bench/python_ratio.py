#!/usr/bin/python3
"""panelhost's update cycle beside a plain Python + Unicorn harness, in one run.

The harness is the least a script needs to run a gauge's pre-update: Debian's
python3-unicorn, the module's sections mapped at its image base, its KERNEL32
imports and the panel-services table answered by Python functions on a code
hook over a stub page, and a loop that calls GaugeCallback(gauge, pre-update,
0) again and again. It counts nothing, checks no write and traces nothing; it
does less than panelhost's cycle, which runs the pre-update, the refresh of
every element's source, every update callback and pre-draw, with every
containment check on (build/bench/gauge_figures, Cycle/QV_VornVA).

The two alternate, three rounds each, and the medians are printed: the
harness's pre-updates per second, panelhost's update cycles per second, and
the ratio of the two. Both are per second of the process's CPU time, as
Google Benchmark's rate counters are, so that other work on the machine
weighs on neither. Figures, not a test: nothing is asserted.

Run: python3 bench/python_ratio.py [BUILD_DIR]     (default build/), or
     cmake --build build --target python_ratio
"""
import json
import pathlib
import statistics
import struct
import subprocess
import sys
import time

try:
    from unicorn import UC_ARCH_X86, UC_HOOK_CODE, UC_MODE_32, Uc
    from unicorn.x86_const import UC_X86_REG_EAX, UC_X86_REG_ESP
except ImportError:
    sys.exit("python_ratio: needs Debian's python3-unicorn (scripts/install-deps.sh test), "
             "run with /usr/bin/python3")

GAUGE = "QV_VornVA"
SERVICE_PRE_INITIALIZE = 4
SERVICE_PRE_UPDATE = 6
PANEL_SERVICE_COUNT = 64
PANEL_SERVICE_LOOKUP_VAR = 40
# The tokens gauge_figures sets for this gauge (bench/gauge_figures_bench.cpp).
TOKENS = {566: 1.0, 364: 1.0, 752: 28.0, 762: 12.0}
ROUNDS = 3
SECONDS = 1.0

STUB_BASE = 0x7000_0000   # one page: a `ret N` per host function, then the stop address
DATA_BASE = 0x7001_0000   # the panel-services table
STACK_BASE = 0x7010_0000
STACK_SIZE = 0x10_0000
SOUND_HANDLE = 0x6000_0000  # what GetModuleHandleA("GaugeSound") answers
PAGE = 0x1000


def page_up(n):
    return (n + PAGE - 1) & ~(PAGE - 1)


class Harness:
    def __init__(self, path):
        self.image = pathlib.Path(path).read_bytes()
        self.uc = Uc(UC_ARCH_X86, UC_MODE_32)
        self.stubs = {}       # address -> Python function taking the stack pointer
        self.stub_code = bytearray()
        self.looked_up = set()    # the tokens lookup_var was asked for
        self.load()

    def u16(self, off):
        return struct.unpack_from("<H", self.image, off)[0]

    def u32(self, off):
        return struct.unpack_from("<I", self.image, off)[0]

    def cstr(self, off):
        return self.image[off:self.image.index(b"\0", off)].decode("ascii")

    def guest_cstr(self, address):
        out = bytearray()
        while len(out) < 256:
            chunk = self.uc.mem_read(address + len(out), 16)
            end = chunk.find(b"\0")
            if end >= 0:
                return bytes(out + chunk[:end]).decode("latin-1")
            out += chunk
        return out.decode("latin-1")

    def stub(self, fn, arg_bytes):
        """A host function at the next stub address: the hook runs `fn`, then `ret arg_bytes`."""
        address = STUB_BASE + len(self.stub_code)
        self.stub_code += b"\xc2" + struct.pack("<H", arg_bytes)
        self.stubs[address] = fn
        return address

    def load(self):
        pe = self.u32(0x3C)
        sections = self.u16(pe + 6)
        opt = pe + 24
        base, size_of_image, size_of_headers = self.u32(opt + 28), self.u32(opt + 56), self.u32(opt + 60)
        dirs = opt + 96
        self.base = base
        uc = self.uc
        uc.mem_map(base, page_up(size_of_image))
        uc.mem_write(base, self.image[:size_of_headers])
        rva_to_off = []
        sec = opt + self.u16(pe + 20)
        for i in range(sections):
            s = sec + 40 * i
            vsize, rva, raw_size, raw_off = self.u32(s + 8), self.u32(s + 12), self.u32(s + 16), self.u32(s + 20)
            uc.mem_write(base + rva, self.image[raw_off:raw_off + min(raw_size, vsize or raw_size)])
            rva_to_off.append((rva, max(vsize, raw_size), raw_off))

        def off(rva):
            for start, length, raw in rva_to_off:
                if start <= rva < start + length:
                    return raw + rva - start
            raise ValueError(f"RVA {rva:#x} outside every section")

        # KERNEL32: the four functions the frame imports.
        kernel32 = {
            "LoadLibraryA": (self.load_library, 4),
            "GetModuleHandleA": (self.get_module_handle, 4),
            "GetProcAddress": (self.get_proc_address, 8),
            "FreeLibrary": (lambda esp: 1, 4),
        }
        imports = self.u32(dirs + 8)
        while imports and self.u32(off(imports) + 12):
            d = off(imports)
            names, iat = self.u32(d) or self.u32(d + 16), self.u32(d + 16)
            while self.u32(off(names)):
                name = self.cstr(off(self.u32(off(names))) + 2)
                fn, arg_bytes = kernel32[name]
                uc.mem_write(base + iat, struct.pack("<I", self.stub(fn, arg_bytes)))
                names += 4
                iat += 4
            imports += 20

        # The sound library's three entries, each a stub of its own.
        self.sound_entries = {n: self.stub(lambda esp: 0, 0)
                              for n in ("GaugePlaySound", "GaugeStopSound", "TerminateSounds")}
        self.stop = STUB_BASE + len(self.stub_code)
        self.stub_code += b"\xf4"   # never executed: emu_start stops here

        exports = off(self.u32(dirs))
        count, functions, names, ordinals = (self.u32(exports + 24), self.u32(exports + 28),
                                             self.u32(exports + 32), self.u32(exports + 36))
        export = {}
        for i in range(count):
            name = self.cstr(off(self.u32(off(names) + 4 * i)))
            export[name] = base + self.u32(off(functions) + 4 * self.u16(off(ordinals) + 2 * i))

        uc.mem_map(STUB_BASE, PAGE)
        uc.mem_map(DATA_BASE, PAGE)
        uc.mem_map(STACK_BASE, STACK_SIZE)
        services = bytearray(4 * PANEL_SERVICE_COUNT)
        struct.pack_into("<I", services, 4 * PANEL_SERVICE_LOOKUP_VAR, self.stub(self.lookup_var, 4))
        uc.mem_write(STUB_BASE, bytes(self.stub_code))
        uc.mem_write(DATA_BASE, bytes(services))
        uc.mem_write(export["ImportTable"] + 4, struct.pack("<I", DATA_BASE))
        self.gauge = struct.unpack("<I", uc.mem_read(export["Linkage"] + 24, 4))[0]
        self.callback = struct.unpack("<I", uc.mem_read(self.gauge + 12, 4))[0]
        uc.hook_add(UC_HOOK_CODE, self.on_stub, begin=STUB_BASE, end=STUB_BASE + PAGE - 1)

    # ------------------------------------------------------------ host functions
    def arg(self, esp, n):
        return struct.unpack("<I", self.uc.mem_read(esp + 4 + 4 * n, 4))[0]

    def load_library(self, esp):
        return SOUND_HANDLE if self.guest_cstr(self.arg(esp, 0)).lower() == "gaugesound" else 0

    def get_module_handle(self, esp):
        return self.load_library(esp)

    def get_proc_address(self, esp):
        if self.arg(esp, 0) != SOUND_HANDLE:
            return 0
        return self.sound_entries.get(self.guest_cstr(self.arg(esp, 1)), 0)

    def lookup_var(self, esp):
        var = self.arg(esp, 0)
        token = struct.unpack("<I", self.uc.mem_read(var, 4))[0]
        self.looked_up.add(token)
        self.uc.mem_write(var + 8, struct.pack("<d", TOKENS.get(token, 0.0)))
        return 0

    def on_stub(self, uc, address, size, user_data):
        fn = self.stubs.get(address)
        if fn is not None:
            uc.reg_write(UC_X86_REG_EAX, fn(uc.reg_read(UC_X86_REG_ESP)) & 0xFFFFFFFF)

    # ------------------------------------------------------------ the loop
    def send(self, service):
        esp = STACK_BASE + STACK_SIZE - 16
        self.uc.mem_write(esp, struct.pack("<IIII", self.stop, self.gauge, service, 0))
        self.uc.reg_write(UC_X86_REG_ESP, esp)
        self.uc.emu_start(self.callback, self.stop)

    def pre_updates_per_second(self, seconds):
        n = 0
        start = time.process_time()
        deadline = start + seconds
        while True:
            for _ in range(100):
                self.send(SERVICE_PRE_UPDATE)
            n += 100
            now = time.process_time()
            if now >= deadline:
                return n / (now - start)


def panelhost_cycles_per_second(figures):
    out = subprocess.run([str(figures), f"--benchmark_filter=^Cycle/{GAUGE}$", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    (run,) = [b for b in json.loads(out)["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    if run.get("error_occurred"):
        sys.exit(f"python_ratio: gauge_figures: {run.get('error_message')}")
    return run["cycles/s"]


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    build = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else root / "build"
    figures = build / "bench" / "gauge_figures"
    cache = (build / "CMakeCache.txt").read_text()
    dist = next(line.split("=", 1)[1] for line in cache.splitlines() if line.startswith("DIST_DIR:"))
    module = pathlib.Path(dist) / f"{GAUGE}.gau"
    for needed in (figures, module):
        if not needed.exists():
            sys.exit(f"python_ratio: {needed}: missing (build the gauge_figures target)")

    harness = Harness(module)
    harness.send(SERVICE_PRE_INITIALIZE)
    harness.send(SERVICE_PRE_UPDATE)
    if harness.looked_up != {566, 364}:   # the pre-update refreshes both gate variables
        sys.exit(f"python_ratio: the harness's pre-update looked up {sorted(harness.looked_up)}, not 364 and 566")
    python, native = [], []
    for _ in range(ROUNDS):
        python.append(harness.pre_updates_per_second(SECONDS))
        native.append(panelhost_cycles_per_second(figures))
    p, n = statistics.median(python), statistics.median(native)
    print(f"{GAUGE}, median of {ROUNDS} rounds each, alternating:")
    print(f"  Python + Unicorn harness, pre-update alone: {p:>10,.0f} /s")
    print(f"  panelhost, full update cycle:               {n:>10,.0f} /s")
    print(f"  ratio:                                      {n / p:>10.1f} x")


if __name__ == "__main__":
    main()
