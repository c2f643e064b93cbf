"""PyVISA over this library: lists the resources, asks an instrument who it
is and reads a waveform from it as a binary block.

    python3 pyvisa_query.py LIBVISA [RESOURCE]

LIBVISA is the path of libvisa.so; RESOURCE defaults to the alias "sim"."""
import sys

import pyvisa


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    name = sys.argv[2] if len(sys.argv) > 2 else "sim"
    rm = pyvisa.ResourceManager(sys.argv[1])
    try:
        print("resources:", ", ".join(rm.list_resources("?*")))
        inst = rm.open_resource(name, read_termination="\n", write_termination="\n")
        inst.timeout = 5000
        print(f"{name}: {inst.query('*IDN?')}")
        # A definite-length block of 1000 bytes, as "#41000<bytes>\n".
        wave = inst.query_binary_values("WAV:DATA? 1000", datatype="B", container=bytes)
        print(f"waveform: {len(wave)} bytes, first {list(wave[:8])}, last {list(wave[-4:])}")
        inst.close()
    except pyvisa.errors.VisaIOError as e:
        print(f"failed: {e}", file=sys.stderr)
        return 1
    finally:
        rm.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
