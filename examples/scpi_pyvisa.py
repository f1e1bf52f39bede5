"""Recipe: open the instruments tessul finds with pyvisa (pyvisa-py backend).

A simulated SCPI instrument on a loopback address and another on a pseudo-terminal
(answering at 19200 baud only); tessul finds both, and pyvisa
opens each from its match: a raw-socket resource for TCP, an ASRL resource with the
line settings the probe confirmed for serial. Needs `pip install pyvisa pyvisa-py`
(pyserial for the serial side)."""

from __future__ import annotations

import threading
from typing import Any

import pyvisa
from pyvisa.constants import ControlFlow, Parity, StopBits
from pyvisa.resources import MessageBasedResource

import tessul
from simlab import network_instrument, serial_instrument

# tessul's line-setting names (the info values of a serial match) as pyvisa's enums.
PARITY = {"none": Parity.none, "odd": Parity.odd, "even": Parity.even}
STOP_BITS = {"1": StopBits.one, "2": StopBits.two}
FLOW_CONTROL = {"none": ControlFlow.none, "software": ControlFlow.xon_xoff,
                "hardware": ControlFlow.rts_cts}


def visa_resource(m: tessul.DeviceMatch) -> str:
    """The resource name `tessul --json` prints as `visa_resource`."""
    if m.transport is tessul.Transport.Tcp:
        return f"TCPIP0::{m.host}::{m.port}::SOCKET"
    if m.transport is tessul.Transport.Serial:
        return f"ASRL{m.address}::INSTR"
    raise ValueError(f"no VISA resource for {m.address}")


def visa_settings(m: tessul.DeviceMatch) -> dict[str, Any]:
    """pyvisa's keywords for a serial match. The info holds "baud_rate" for every
    probed port and the other settings only where they differ from 8-N-1 without
    flow control, which are pyvisa's defaults too."""
    if m.transport is not tessul.Transport.Serial:
        return {}
    info = m.info
    settings: dict[str, Any] = {}
    if m.baud_rate is not None:
        settings["baud_rate"] = m.baud_rate
    if "data_bits" in info:
        settings["data_bits"] = int(info["data_bits"])
    if "parity" in info:
        settings["parity"] = PARITY[info["parity"]]
    if "stop_bits" in info:
        settings["stop_bits"] = STOP_BITS[info["stop_bits"]]
    if "flow_control" in info:
        settings["flow_control"] = FLOW_CONTROL[info["flow_control"]]
    return settings


def open_with_pyvisa(rm: pyvisa.ResourceManager, m: tessul.DeviceMatch,
                     **options: Any) -> MessageBasedResource:
    inst = rm.open_resource(visa_resource(m), **visa_settings(m), **options)
    assert isinstance(inst, MessageBasedResource)
    return inst


stop = threading.Event()
network_instrument(stop, "127.42.4.10", b"ACME Instruments,PSU-3,SN77,2.1\r\n")
pty = serial_instrument(stop, b"ACME Instruments,DMM-1,SN1234,1.0\r\n", rate=19200)

found = tessul.TcpDiscovery(port=5025, probe_command=b"*IDN?\n",
                            subnets=["127.42.4.0/24"]).discover()
found += tessul.SerialDiscovery(probe_command=b"*IDN?\n", baud_rates=[9600, 19200],
                                timeout_ms=300, response_terminator=b"\r\n",
                                preferred_port=pty, port_filter="no such port").discover()

rm = pyvisa.ResourceManager("@py")
for m in found:
    # The probe's line ending is the write termination; the answer's (tessul's
    # response_terminator) the read termination.
    with open_with_pyvisa(rm, m, write_termination="\n", read_termination="\r\n",
                          timeout=2000) as inst:
        print(visa_resource(m), visa_settings(m), inst.query("*IDN?"))
rm.close()
stop.set()
