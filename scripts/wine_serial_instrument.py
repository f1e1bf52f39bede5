#!/usr/bin/env python3
"""A simulated serial instrument on the master side of a Linux pseudo-terminal.

The Windows tests reach the slave side as a COM port through Wine. The instrument
answers the probe command b"*IDN?" only while the line runs at one rate (--rate), and
its answer tells the line settings it found on the slave side (tcgetattr on the master
of a Linux pseudo-terminal reads the slave's settings):

    SIM,<rate>,<data bits><N|E|O><stop bits>,<none|hardware|software>\\r\\n

    wine_serial_instrument.py --rate 19200 --path-file FILE [--lifetime SECONDS]

It writes the slave's path to FILE once it is ready, and ends after --lifetime seconds
(default 600) or when killed.
"""
import argparse
import os
import pty
import select
import termios
import time
import tty

COMMAND = b"*IDN?"


def speed_of(code):
    for name in dir(termios):
        if name.startswith("B") and name[1:].isdigit() and getattr(termios, name) == code:
            return int(name[1:])
    return 0


def line_text(attrs):
    iflag, cflag, speed = attrs[0], attrs[2], attrs[5]
    bits = {termios.CS5: 5, termios.CS6: 6, termios.CS7: 7, termios.CS8: 8}[cflag & termios.CSIZE]
    parity = "N"
    if cflag & termios.PARENB:
        parity = "O" if cflag & termios.PARODD else "E"
    stop = 2 if cflag & termios.CSTOPB else 1
    flow = "none"
    if cflag & termios.CRTSCTS:
        flow = "hardware"
    elif iflag & termios.IXON:
        flow = "software"
    return speed_of(speed), f"{bits}{parity}{stop},{flow}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rate", type=int, required=True)
    parser.add_argument("--path-file", required=True)
    parser.add_argument("--lifetime", type=float, default=600)
    args = parser.parse_args()

    master, slave = pty.openpty()
    # Raw like a UART driver: no echo of what the port writes, no CR/LF translation.
    # The slave stays open here, so the master never reads EIO between two openers.
    tty.setraw(slave)
    path = os.ttyname(slave)
    with open(args.path_file + ".tmp", "w") as f:
        f.write(path)
    os.replace(args.path_file + ".tmp", args.path_file)

    pending = b""
    end = time.monotonic() + args.lifetime
    while time.monotonic() < end:
        ready, _, _ = select.select([master], [], [], 0.2)
        if not ready:
            continue
        try:
            pending = (pending + os.read(master, 256))[-256:]
        except OSError:
            time.sleep(0.05)
            continue
        if COMMAND not in pending:
            continue
        pending = pending[pending.index(COMMAND) + len(COMMAND):]
        rate, line = line_text(termios.tcgetattr(master))
        if rate == args.rate:
            os.write(master, f"SIM,{rate},{line}\r\n".encode())


if __name__ == "__main__":
    main()
