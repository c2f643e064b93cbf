"""PyVISA, as an application uses it, against visa-sim through this library.

    scenarios.py LIBVISA PORT SCENARIO

The hive names the simulator as TCPIP0::127.0.0.1::PORT::SOCKET with the
alias "sim". A scenario prints "ok" and exits 0 when every check holds; the
first failed check prints "FAIL: <what>" and exits 1. The roles "hold-lock"
and "try-lock" are the second process of the lock scenarios."""
import signal
import subprocess
import sys
import time

import pyvisa
from pyvisa import constants
from pyvisa.errors import VisaIOError

LIB = sys.argv[1]
PORT = int(sys.argv[2])
CANONICAL = f"TCPIP0::127.0.0.1::{PORT}::SOCKET"
IDN = "Corvane,visa-sim,0,1.0"
# A "does not hang" bound for calls that should give up after a short timeout.
HANG_S = 10.0


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)


def expect_error(code, what, call, *args, **kwargs):
    """Runs call, which must fail with `code`; returns the seconds it took."""
    start = time.monotonic()
    try:
        result = call(*args, **kwargs)
    except VisaIOError as e:
        check(e.error_code == code,
              f"{what}: expected {code!r}, got {constants.StatusCode(e.error_code)!r}")
        return time.monotonic() - start
    raise Failed(f"{what}: expected {code!r}, the call returned {result!r}")


def open_sim(rm, name="sim", **kwargs):
    kwargs.setdefault("read_termination", "\n")
    kwargs.setdefault("write_termination", "\n")
    inst = rm.open_resource(name, **kwargs)
    inst.timeout = 5000
    return inst


def wave(n):
    return bytes((i * 131 + (i >> 12)) % 256 for i in range(n))


def list_resources(rm):
    everything = rm.list_resources("?*")
    check(CANONICAL in everything, f"?* lists {everything}, without {CANONICAL}")
    sockets = rm.list_resources("?*SOCKET")
    check(sockets == (CANONICAL,), f"?*SOCKET lists {sockets}")
    check(CANONICAL not in rm.list_resources(), "the default ?*::INSTR lists a SOCKET")
    check(rm.list_resources("GPIB?*") == (), "GPIB?* lists something with no GPIB configured")


def open_by_name_and_alias(rm):
    for name in ("sim", CANONICAL, f"tcpip0::127.0.0.1::{PORT}::socket",
                 f"TCPIP::localhost::{PORT}::SOCKET"):
        inst = open_sim(rm, name)
        check(inst.query("*IDN?") == IDN, f"{name}: *IDN? answered otherwise")
        inst.close()
    inst = open_sim(rm, "sim")
    check(inst.resource_name == CANONICAL, f"the alias opens {inst.resource_name}")
    inst.close()
    # Not a resource name unless it is an alias.
    expect_error(constants.StatusCode.error_invalid_resource_name, "an unknown alias",
                 rm.open_resource, "nosuchalias")
    expect_error(constants.StatusCode.error_resource_not_found, "a port nobody listens on",
                 rm.open_resource, "TCPIP0::127.0.0.1::1::SOCKET")


def query(rm):
    inst = open_sim(rm)
    for command, answer in (("*IDN?", IDN), ("ECHO? hello there", "hello there"),
                            ("*OPC?", "1"), ("*TRG", None), ("TRIG:COUN?", "1")):
        if answer is None:
            inst.write(command)
        else:
            got = inst.query(command)
            check(got == answer, f"{command} answered {got!r}, expected {answer!r}")
    # Several answers queued at once come back one per read, in order.
    inst.write("ECHO? one")
    inst.write("ECHO? two")
    check((inst.read(), inst.read()) == ("one", "two"), "queued answers out of order")
    inst.close()


def termination(rm):
    inst = open_sim(rm, read_termination=";")
    inst.write("ECHO? ab;cd")
    check(inst.read() == "ab", "a read did not end at the termination character")
    # The rest, "cd\n", has no ';': the read waits for one until its timeout.
    inst.timeout = 300
    took = expect_error(constants.StatusCode.error_timeout, "a read without its termchar",
                        inst.read)
    check(took < HANG_S, f"a 300 ms read returned after {took:.1f} s")
    # What the timed-out read took is gone; the line feed ends the next.
    inst.timeout = 5000
    inst.read_termination = "\n"
    check(inst.query("ECHO? next") == "next", "a timed-out read left bytes behind")
    # Without a write termination the instrument never sees the command end.
    inst.write_termination = ""
    inst.write("ECHO? half")
    inst.timeout = 300
    expect_error(constants.StatusCode.error_timeout, "an answer to an unterminated command",
                 inst.read)
    inst.timeout = 5000
    inst.write_termination = "\r\n"
    check(inst.query(" line") == "half line", "the command's two writes did not join")
    # An answer without its termination character times out.
    inst.write_termination = "\n"
    inst.write("NOEND")
    inst.write("*IDN?")
    inst.timeout = 300
    expect_error(constants.StatusCode.error_timeout, "an answer with no line feed", inst.read)
    inst.timeout = 5000
    check(inst.query("*IDN?") == IDN, "the session does not recover after NOEND")
    inst.close()


def read_bytes(rm):
    inst = open_sim(rm)
    inst.write("ECHO? abcdefgh")
    check(inst.read_bytes(3) == b"abc", "read_bytes(3)")
    check(inst.read_bytes(6) == b"defgh\n", "read_bytes(6) of the rest")
    inst.write("ECHO? 12;34")
    check(inst.read_bytes(100, break_on_termchar=True) == b"12;34\n",
          "read_bytes stopping at the termchar")
    inst.timeout = 300
    took = expect_error(constants.StatusCode.error_timeout, "read_bytes past the answer",
                        inst.read_bytes, 4)
    check(took < HANG_S, f"a 300 ms read_bytes returned after {took:.1f} s")
    inst.close()


def binary_block(rm):
    inst = open_sim(rm)
    inst.timeout = 30000
    n = 1000000
    data = inst.query_binary_values(f"WAV:DATA? {n}", datatype="B", container=bytes)
    check(len(data) == n, f"{len(data)} bytes, expected {n}")
    expected = wave(n)
    if data != expected:
        first = next(i for i in range(n) if data[i] != expected[i])
        raise Failed(f"byte {first} is {data[first]}, expected {expected[first]}")
    # The block's line feed went with it.
    check(inst.query("*IDN?") == IDN, "a query after the block read something else")
    small = inst.query_binary_values("WAV:DATA? 10", datatype="B", container=bytes)
    check(small == wave(10), f"a 10-byte block: {list(small)}")
    ascii_values = inst.query_ascii_values("WAV:ASCII? 20", converter="d")
    check(ascii_values == list(wave(20)), f"WAV:ASCII? 20: {ascii_values}")
    inst.close()


def timeouts(rm):
    inst = open_sim(rm)
    inst.timeout = 300
    inst.write("MUTE")
    took = expect_error(constants.StatusCode.error_timeout, "a query MUTE silences",
                        inst.query, "*IDN?")
    check(took < HANG_S, f"a 300 ms query returned after {took:.1f} s")
    inst.timeout = 5000
    check(inst.query("*IDN?") == IDN, "the query after the silent one")
    # A late answer is not lost: it is the next read's.
    inst.write("DELAY 1500")
    inst.timeout = 300
    expect_error(constants.StatusCode.error_timeout, "an answer 1.5 s late", inst.query,
                 "ECHO? late")
    inst.timeout = 10000
    check(inst.read() == "late", "the late answer did not come to the next read")
    # The instrument going away ends a read too, at once or at its timeout.
    inst.write("CLOSE")
    try:
        inst.read()
        raise Failed("a read from a closed connection succeeded")
    except VisaIOError:
        pass
    inst.close()


def hold_lock(rm):
    """Second process: locks the instrument, says so, holds it until killed."""
    inst = open_sim(rm)
    inst.lock_excl(timeout=5000)
    print("holding", flush=True)
    time.sleep(HANG_S * 6)


def try_lock(rm):
    """Second process: one exclusive lock attempt of 200 ms; prints what came of it."""
    # Opened as it is: setting an attribute is refused while another holds the lock.
    inst = rm.open_resource("sim")
    try:
        inst.lock_excl(timeout=200)
        print("locked", flush=True)
        inst.unlock()
    except VisaIOError as e:
        print(constants.StatusCode(e.error_code).name, flush=True)
    inst.close()


def helper(role):
    """Runs a second process in `role`; its output, with what it said on stderr if anything."""
    cmd = [sys.executable, __file__, LIB, str(PORT), role]
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=HANG_S * 3)
    return (done.stdout + done.stderr).strip()


def lock(rm):
    inst = open_sim(rm)
    inst.lock_excl()
    got = helper("try-lock")
    check(got == "error_timeout", f"another process's lock while we hold it: {got!r}")
    # Our own lock does not keep us from talking to it; theirs keeps them out.
    check(inst.query("*IDN?") == IDN, "the lock holder cannot query")
    inst.unlock()
    got = helper("try-lock")
    check(got == "locked", f"another process's lock after our unlock: {got!r}")
    # A holder that dies gives the lock up.
    holder = subprocess.Popen([sys.executable, __file__, LIB, str(PORT), "hold-lock"],
                              stdout=subprocess.PIPE, text=True)
    try:
        line = holder.stdout.readline().strip()
        check(line == "holding", f"the holding process said {line!r}")
        expect_error(constants.StatusCode.error_timeout, "our lock while another holds it",
                     inst.lock_excl, 200)
        expect_error(constants.StatusCode.error_resource_locked, "a write while another holds it",
                     inst.visalib.write, inst.session, b"*IDN?\n")
        expect_error(constants.StatusCode.error_resource_locked,
                     "setting an attribute while another holds it", inst.set_visa_attribute,
                     constants.VI_ATTR_TMO_VALUE, 300)
    finally:
        holder.send_signal(signal.SIGKILL)
        holder.wait()
    inst.lock_excl(timeout=5000)
    check(inst.query("*IDN?") == IDN, "the query after the holder died")
    inst.unlock()
    inst.close()


def resource_info(rm):
    for name, alias in (("sim", "sim"), (CANONICAL, "sim"),
                        (f"TCPIP::localhost::{PORT}::SOCKET", None)):
        info = rm.resource_info(name)
        check(info.interface_type == constants.InterfaceType.tcpip,
              f"{name}: interface {info.interface_type!r}")
        check(info.interface_board_number == 0, f"{name}: board {info.interface_board_number}")
        check(info.resource_class == "SOCKET", f"{name}: class {info.resource_class}")
        check(info.alias == alias, f"{name}: alias {info.alias!r}")
    info = rm.resource_info("sim")
    check(info.resource_name == CANONICAL, f"sim expands to {info.resource_name}")
    expect_error(constants.StatusCode.error_invalid_resource_name, "an unknown alias's info",
                 rm.resource_info, "nosuchalias")


def attributes(rm):
    inst = open_sim(rm)
    for attribute, value in ((constants.VI_ATTR_TMO_VALUE, 1234),
                             (constants.VI_ATTR_TERMCHAR, ord(";")),
                             (constants.VI_ATTR_TERMCHAR_EN, constants.VI_FALSE)):
        inst.set_visa_attribute(attribute, value)
        got = inst.get_visa_attribute(attribute)
        check(got == value, f"attribute {attribute:#x} set to {value} reads {got}")
    check(inst.timeout == 1234, f"timeout reads {inst.timeout} after setting the attribute")
    check(inst.get_visa_attribute(constants.VI_ATTR_TCPIP_PORT) == PORT, "VI_ATTR_TCPIP_PORT")
    check(inst.get_visa_attribute(constants.VI_ATTR_RSRC_NAME) == CANONICAL, "VI_ATTR_RSRC_NAME")
    expect_error(constants.StatusCode.error_attribute_read_only, "setting VI_ATTR_TCPIP_PORT",
                 inst.set_visa_attribute, constants.VI_ATTR_TCPIP_PORT, 1)
    expect_error(constants.StatusCode.error_nonsupported_attribute_state, "a termchar of 256",
                 inst.set_visa_attribute, constants.VI_ATTR_TERMCHAR, 256)
    # The termchar set here is the one a read stops at.
    inst.set_visa_attribute(constants.VI_ATTR_TERMCHAR_EN, constants.VI_TRUE)
    inst.timeout = 5000
    inst.write("ECHO? x;y")
    got = inst.read_bytes(100, break_on_termchar=True)
    check(got == b"x;", f"a read with termchar ';' gave {got!r}")
    inst.close()


def close_all(rm):
    inst = open_sim(rm)
    lib, rm_session, inst_session = rm.visalib, rm.session, inst.session
    rm.close()
    expect_error(constants.StatusCode.error_invalid_object, "an open on a closed manager",
                 lib.open, rm_session, "sim")
    expect_error(constants.StatusCode.error_invalid_object,
                 "an instrument of a closed manager", lib.get_attribute, inst_session,
                 constants.VI_ATTR_TMO_VALUE)
    # A new manager works as before.
    again = pyvisa.ResourceManager(LIB)
    check(open_sim(again).query("*IDN?") == IDN, "a new manager's query")
    again.close()


SCENARIOS = {f.__name__.replace("_", "-"): f for f in (
    list_resources, open_by_name_and_alias, query, termination, read_bytes, binary_block,
    timeouts, lock, resource_info, attributes, close_all, hold_lock, try_lock)}


def main() -> int:
    scenario = SCENARIOS[sys.argv[3]]
    rm = pyvisa.ResourceManager(LIB)
    try:
        scenario(rm)
    except Failed as e:
        print(f"FAIL: {e}")
        return 1
    if scenario not in (hold_lock, try_lock):
        print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
