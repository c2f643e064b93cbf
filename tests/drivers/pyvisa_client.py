"""PyVISA as an application uses it, over the library named on the command
line: lists the instruments, asks about a name and an alias, opens one and
queries it. Prints one "key: value" line per answer for the test to check."""
import sys

import pyvisa


def main() -> int:
    rm = pyvisa.ResourceManager(sys.argv[1])
    print("list:", ",".join(rm.list_resources()))
    print("list GPIB:", ",".join(rm.list_resources("GPIB?*")))
    for name in ("scope", "GPIB0::12::INSTR"):
        info = rm.resource_info(name)
        print(f"info {name}:", info.interface_type.name, info.interface_board_number,
              info.resource_class, info.resource_name, info.alias)
    inst = rm.open_resource("scope")
    print("idn:", inst.query("*IDN?").strip())
    inst.close()
    print("nothing:", len(rm.list_resources("NOTHING?*")))
    rm.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
