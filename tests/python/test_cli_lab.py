"""The command line with the lab's other tools: the VISA resource names of its JSON
rows, opened with pyvisa itself (the pyvisa-py backend, a library we did not write),
and the one-line reason a probing serial run gives when the user may not open the
ports (checked with a child that really lacks the rights)."""

from __future__ import annotations

import grp
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from support import children, fakedev, runner
from support.fakedev import fake_sysfs  # noqa: F401  (fixture)
from support.loopback import Peer, answer
from support.siminst import Instrument
from tessul import DeviceMatch, Transport
from tessul_cli.output import visa_resource

TESSUL = shutil.which("tessul", path=str(Path(sys.executable).parent)) or "tessul"


def cli_json(*args: str) -> tuple[list[dict], str]:
    done = runner.run([TESSUL, *args, "--json", "-q"], timeout=60, stdin=runner.DEVNULL)
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.splitlines()], done.stderr


# ---------------------------------------------------------------- resource names

@pytest.mark.parametrize(("m", "name"), [
    (DeviceMatch(Transport.Tcp, "192.168.1.20:5025"), "TCPIP0::192.168.1.20::5025::SOCKET"),
    (DeviceMatch(Transport.Tcp, "scope.lab:5025"), "TCPIP0::scope.lab::5025::SOCKET"),
    # IPv6 keeps its brackets, as VISA libraries write it: bare, its colons would
    # run into the "::" separators.
    (DeviceMatch(Transport.Tcp, "[fe80::1]:5025"), "TCPIP0::[fe80::1]::5025::SOCKET"),
    (DeviceMatch(Transport.Tcp, "192.168.1.20"), None),          # no port: no resource
    (DeviceMatch(Transport.Tcp, "192.168.1.20:70000"), None),
    (DeviceMatch(Transport.Serial, "/dev/ttyUSB0", b"OK", {"baud_rate": "9600"}),
     "ASRL/dev/ttyUSB0::INSTR"),
    (DeviceMatch(Transport.Usb, "0x303a:0x1001"), None),
])
def test_visa_resource_names(m, name):
    assert visa_resource(m) == name


@pytest.mark.parametrize(("name", "fields"), [
    ("TCPIP0::192.168.1.20::5025::SOCKET",
     {"interface_type": "TCPIP", "host_address": "192.168.1.20", "port": "5025"}),
    ("ASRL/dev/ttyUSB0::INSTR", {"interface_type": "ASRL", "board": "/dev/ttyUSB0"}),
])
def test_pyvisa_reads_the_names_back(name, fields):
    rname = pytest.importorskip("pyvisa.rname", reason="pyvisa is not installed")
    parsed = rname.parse_resource_name(name)
    assert {k: str(getattr(parsed, k)) for k in fields} == fields


# ---------------------------------------------------------------- pyvisa opens them

@pytest.fixture
def visa():
    pyvisa = pytest.importorskip("pyvisa", reason="pyvisa is not installed")
    pytest.importorskip("pyvisa_py", reason="pyvisa-py is not installed")
    rm = pyvisa.ResourceManager("@py")
    yield rm
    rm.close()


def test_a_found_tcp_instrument_opens_with_pyvisa(visa):
    idn = b"ACME Instruments,PSU-3,SN77,2.1\n"
    with Peer("127.0.0.1", answer(idn)) as psu:
        [row], _ = cli_json("tcp", "--port", str(psu.port), "--subnet", "127.0.0.1/32",
                            "--probe", r"*IDN?\n", "--no-arp-cache")
        assert row["visa_resource"] == f"TCPIP0::127.0.0.1::{psu.port}::SOCKET"
        with visa.open_resource(row["visa_resource"], write_termination="\n",
                                read_termination="\n", timeout=5000) as inst:
            assert inst.query("*IDN?") == idn.decode().strip()
        psu.settle(expect=2)
    assert [c.received for c in psu.connections] == [b"*IDN?\n", b"*IDN?\n"]


def test_a_found_serial_instrument_opens_with_pyvisa(visa):
    pytest.importorskip("serial", reason="pyvisa-py opens serial ports through pyserial")
    dmm = Instrument(b"ACME Instruments,DMM-1,SN1234,1.0\r\n", rate=19200)
    try:
        [row], _ = cli_json("serial", "--probe", r"*IDN?\n", "--baud", "9600,19200",
                            "--terminator", r"\r\n", "--timeout-ms", "300",
                            "--preferred-port", dmm.path, "--port-filter", "no such port")
        assert row["visa_resource"] == f"ASRL{dmm.path}::INSTR"
        with visa.open_resource(row["visa_resource"],
                                baud_rate=row["bus_params"]["baudrate"],
                                write_termination="\n", read_termination="\r\n",
                                timeout=5000) as inst:
            assert inst.query("*IDN?") == "ACME Instruments,DMM-1,SN1234,1.0"
    finally:
        dmm.close()
    assert dmm.probes[-1] == 19200  # pyvisa's query came at the rate tessul found


# ---------------------------------------------------------------- no permission

def _limited_user() -> tuple[list[str], int] | str:
    """setpriv arguments that run this interpreter (and the tests' children) without the
    right to open other users' devices, and the uid it runs as; or why there are none. uid 65534 where
    it can load the interpreter, else root with every capability dropped (which
    then opens only what its owner or group bits allow, like any user)."""
    if os.geteuid() != 0:
        return "needs root to hand a port to another owner and drop rights"
    if shutil.which("setpriv") is None:
        return "setpriv is not installed"
    for argv, uid in ((["setpriv", "--reuid", "65534", "--regid", "65534"], 65534),
                      (["setpriv", "--inh-caps", "-all", "--bounding-set", "-all"], 0)):
        probe = runner.run(argv + ["--clear-groups", sys.executable, "-c",
                                   "import tessul_cli, support.children"],
                           timeout=30, cwd="/", text=False)
        if probe.returncode == 0:
            return argv, uid
    return "no way to run this interpreter with fewer rights"


def _dialout() -> int:
    try:
        return grp.getgrnam("dialout").gr_gid
    except KeyError:
        pytest.skip("there is no dialout group")


@pytest.mark.parametrize(("groups", "extra", "warned", "found"), [
    ("none", [], True, 0),            # outside the group: told why, nothing found
    ("none", ["-q"], True, 0),        # quiet silences progress, not this
    ("dialout", [], False, 1),        # in the group: the port opens and answers
], ids=["outside-the-group", "quiet", "in-the-group"])
def test_a_probing_run_says_which_ports_it_may_not_open(fake_sysfs, groups, extra, warned, found):
    limited = _limited_user()
    if isinstance(limited, str):
        pytest.skip(limited)
    argv, uid = limited
    gid = _dialout()
    argv = argv + (["--groups", str(gid)] if groups == "dialout" else ["--clear-groups"])
    owner = 0 if uid != 0 else 65534  # never the child's own uid
    instruments = {"ttyUSB0": Instrument(b"ACME,DMM-1\r\n", rate=9600),  # crw-rw---- dialout
                   "ttyUSB1": Instrument(mode="never")}                  # crw------- owner only
    for i, (name, inst) in enumerate(instruments.items()):
        fake_sysfs.add_usb_serial(name, port=i + 1)
        os.chown(inst.path, owner, gid)
        os.chmod(inst.path, 0o660 if name == "ttyUSB0" else 0o600)
    try:
        args = ["serial", "--probe", r"*IDN?\n", "--baud", "9600", "--terminator", r"\r\n",
                "--timeout-ms", "300", "--json", *extra]
        child = fakedev.spawn_argv(fake_sysfs.root, runner.call(children.cli, args=args),
                                   devices={n: i.path for n, i in instruments.items()},
                                   run_as=argv, stdin=subprocess.DEVNULL, cwd="/")
        out, err = child.communicate(timeout=60)
        listing = fakedev.spawn_argv(fake_sysfs.root,
                                     runner.call(children.cli, args=["serial", "--json"]),
                                     devices={n: i.path for n, i in instruments.items()},
                                     run_as=argv, stdin=subprocess.DEVNULL, cwd="/")
        listed, listing_err = listing.communicate(timeout=60)
    finally:
        for inst in instruments.values():
            inst.close()
    assert child.returncode == 0, err
    assert [json.loads(line)["address"] for line in out.splitlines()] == (
        ["/dev/ttyUSB0"] * found)
    warnings = [line for line in err.splitlines() if "warning" in line]
    if warned:
        assert warnings == [
            "tessul: warning: no permission to open the serial ports /dev/ttyUSB0, /dev/ttyUSB1, "
            "so they cannot be probed: add yourself to the group dialout and log in again "
            "(sudo usermod -aG dialout $USER); /dev/ttyUSB1 may be opened only by its owner "
            f"{'root' if owner == 0 else 'nobody'} (a udev rule can change that)"]
    else:
        # ttyUSB1 is still out of reach; only that one is named, without the group fix.
        assert warnings == [
            "tessul: warning: no permission to open the serial port /dev/ttyUSB1, so it "
            f"cannot be probed: /dev/ttyUSB1 may be opened only by its owner "
            f"{'root' if owner == 0 else 'nobody'} (a udev rule can change that)"]
    assert (" found in " in err) != ("-q" in extra)
    # Listing opens nothing, so it has nothing to warn about.
    assert listing.returncode == 0 and "warning" not in listing_err
    assert len(listed.splitlines()) == 2
