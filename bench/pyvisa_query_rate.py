"""The PyVISA query rate through libvisa.so against visa-sim.

    pyvisa_query_rate.py LIBVISA RESOURCE [SECONDS]

Prints the queries per second of inst.query("*IDN?") over SECONDS (default
5), after a short warm-up. Run it with Debian's /usr/bin/python3, with
cvvisad serving and RESOURCE reachable (see bench/README.md)."""
import sys
import time

import pyvisa


def main() -> int:
    library, resource = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 5.0
    rm = pyvisa.ResourceManager(library)
    inst = rm.open_resource(resource, read_termination="\n", write_termination="\n")
    inst.timeout = 10000
    for _ in range(200):
        inst.query("*IDN?")
    count = 0
    start = time.perf_counter()
    deadline = start + seconds
    while time.perf_counter() < deadline:
        inst.query("*IDN?")
        count += 1
    elapsed = time.perf_counter() - start
    print(f"pyvisa query: {count} in {elapsed:.2f} s = {count / elapsed:.0f} queries/s "
          f"({1e6 * elapsed / count:.1f} us each)")
    inst.close()
    rm.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
