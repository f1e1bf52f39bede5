#!/usr/bin/env python3
"""Writes the seed corpus fuzz/corpus/<target>/<name>: small inputs in the real
formats (kernel messages, datagrams, sysfs files, CIDR text...). Run it again after
changing it; the files are committed."""

import socket
import struct
from pathlib import Path

SEP = b"\xff\x00"  # the field separator of fuzz_check.hpp's split_fields
ROOT = Path(__file__).resolve().parent / "corpus"


def ip(text: str) -> bytes:
    return socket.inet_aton(text)


def checksum(data: bytes) -> int:
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s > 0xFFFF:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ipv4_icmp(src: str, dst: str, icmp: bytes) -> bytes:
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), 0x1234, 0, 64, 1, 0, ip(src), ip(dst))
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + icmp


def echo(kind: int, ident: int, seq: int, payload: bytes = b"") -> bytes:
    body = struct.pack("!BBHHH", kind, 0, 0, ident, seq) + payload
    return body[:2] + struct.pack("!H", checksum(body)) + body[4:]


# rtnetlink: nlmsghdr (len, type, flags, seq, pid), ndmsg, rtattrs, all host order.
RTM_NEWNEIGH, NLMSG_DONE, NLMSG_ERROR, NLM_F_MULTI = 28, 3, 2, 2
NDA_DST, NDA_LLADDR, NDA_CACHEINFO = 1, 2, 3
NUD = {"incomplete": 0x01, "reachable": 0x02, "stale": 0x04, "delay": 0x08, "probe": 0x10,
       "failed": 0x20, "noarp": 0x40, "permanent": 0x80}


def rtattr(kind: int, payload: bytes) -> bytes:
    raw = struct.pack("=HH", 4 + len(payload), kind) + payload
    return raw + b"\0" * (-len(raw) % 4)


def nlmsg(kind: int, body: bytes, seq: int = 1, flags: int = NLM_F_MULTI) -> bytes:
    raw = struct.pack("=IHHII", 16 + len(body), kind, flags, seq, 0) + body
    return raw + b"\0" * (-len(raw) % 4)


def neigh(family: int, state: str, dst: bytes | None, mac: bytes | None, ifindex: int = 2) -> bytes:
    body = struct.pack("=BBHiHBB", family, 0, 0, ifindex, NUD[state], 0, 1)
    if dst is not None:
        body += rtattr(NDA_DST, dst)
    if mac is not None:
        body += rtattr(NDA_LLADDR, mac)
    body += rtattr(NDA_CACHEINFO, struct.pack("=IIII", 10, 20, 30, 1))
    return nlmsg(RTM_NEWNEIGH, body)


DONE = nlmsg(NLMSG_DONE, struct.pack("=i", 0))
MAC = bytes.fromhex("0a1b2c3d4e5f")

USB_UEVENT = (b"MAJOR=189\nMINOR=1\nDEVNAME=bus/usb/001/002\nDEVTYPE=usb_device\nDRIVER=usb\n"
              b"PRODUCT=303a/1001/100\nTYPE=239/2/1\nBUSNUM=001\nDEVNUM=002\n")
DEVPATH = b"/devices/pci0000:00/0000:00:14.0/usb1/1-2"

MDNS_ANSWER = (struct.pack("!6H", 0, 0x8400, 0, 1, 0, 0)
               + b"\x09_services\x07_dns-sd\x04_udp\x05local\x00"
               + struct.pack("!HHIH", 12, 1, 4500, 15) + b"\x05_http\x04_tcp\xc0\x23")
SSDP_ANSWER = (b"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\n"
               b"LOCATION: http://192.168.1.1:80/rootDesc.xml\r\nSERVER: Linux UPnP/1.0\r\n"
               b"ST: upnp:rootdevice\r\nUSN: uuid:1234::upnp:rootdevice\r\n\r\n")

SEEDS: dict[str, dict[str, bytes]] = {
    "subnet": {
        "v4_24": b"192.168.1.0/24",
        "v4_host_bits": b"10.20.30.40/16",
        "v4_32": b"127.0.0.1/32",
        "v4_0": b"0.0.0.0/0",
        "v6_64": b"fd00::/64",
        "v6_mapped": b"::ffff:10.0.0.1/120",
        "v6_scope": b"fe80::1%eth0/64",
        "bad_prefix": b"192.168.1.0/33",
    },
    "local_subnets": {
        "lan": bytes([24, 0]) + ip("192.168.1.37") + ip("255.255.255.0"),
        "mixed": bytes([24]) + bytes([2]) + ip("127.0.0.1") + ip("255.0.0.0")
        + bytes([0]) + ip("10.20.30.40") + ip("255.255.0.0")
        + bytes([0]) + ip("169.254.1.2") + ip("255.255.0.0")
        + bytes([1]) + bytes(8),
        "narrow": bytes([16, 0]) + ip("172.16.5.77") + ip("255.255.255.240"),
        "bad_prefix": bytes([15, 0]) + ip("10.0.0.1") + ip("255.0.0.0"),
    },
    "icmp_echo": {
        "reply": b"\x12\x34" + ipv4_icmp("192.168.1.5", "192.168.1.2", echo(0, 0x1234, 7)),
        "reply_payload": b"\x12\x34" + ipv4_icmp("10.0.0.9", "10.0.0.1", echo(0, 0x1234, 1, b"abcdefgh")),
        "other_id": b"\x12\x34" + ipv4_icmp("192.168.1.5", "192.168.1.2", echo(0, 0x4321, 7)),
        "request": b"\x12\x34" + ipv4_icmp("192.168.1.2", "192.168.1.5", echo(8, 0x1234, 7)),
        "loopback": b"\x12\x34" + ipv4_icmp("127.0.0.1", "127.0.0.1", echo(0, 0x1234, 7)),
        "unreachable": b"\x12\x34" + ipv4_icmp("192.168.1.1", "192.168.1.2", bytes([3, 1, 0, 0, 0, 0, 0, 0])),
        "short": b"\x12\x34" + ipv4_icmp("192.168.1.5", "192.168.1.2", echo(0, 0x1234, 7))[:27],
    },
    "neighbors": {
        "dump": neigh(socket.AF_INET, "reachable", ip("192.168.1.1"), MAC)
        + neigh(socket.AF_INET, "stale", ip("192.168.1.20"), bytes.fromhex("001122334455"))
        + neigh(socket.AF_INET, "incomplete", ip("192.168.1.30"), None) + DONE,
        "states": b"".join(neigh(socket.AF_INET, s, ip(f"10.0.0.{i + 1}"), MAC)
                           for i, s in enumerate(NUD)),
        "v6_and_odd": neigh(socket.AF_INET6, "reachable", bytes(15) + b"\x01", MAC)
        + neigh(socket.AF_INET, "permanent", ip("224.0.0.251"), bytes.fromhex("01005e0000fb"))
        + neigh(socket.AF_INET, "reachable", ip("10.0.0.255"), bytes(6)),
        "error": nlmsg(NLMSG_ERROR, struct.pack("=i", -1) + struct.pack("=IHHII", 28, RTM_NEWNEIGH, 0x301, 1, 0)),
        "other_seq": nlmsg(RTM_NEWNEIGH, neigh(socket.AF_INET, "reachable", ip("10.0.0.1"), MAC)[16:], seq=9) + DONE,
    },
    "uevent": {
        "add": b"add@" + DEVPATH + b"\0ACTION=add\0DEVPATH=" + DEVPATH
        + b"\0SUBSYSTEM=usb\0MAJOR=189\0MINOR=1\0DEVNAME=bus/usb/001/002\0DEVTYPE=usb_device\0"
        b"PRODUCT=303a/1001/100\0TYPE=239/2/1\0BUSNUM=001\0DEVNUM=002\0SEQNUM=4242\0",
        "remove": b"remove@" + DEVPATH + b"\0ACTION=remove\0DEVPATH=" + DEVPATH
        + b"\0SUBSYSTEM=usb\0DEVTYPE=usb_device\0SEQNUM=4243\0",
        "interface": b"bind@" + DEVPATH + b"/1-2:1.0\0ACTION=bind\0DEVPATH=" + DEVPATH
        + b"/1-2:1.0\0SUBSYSTEM=usb\0DEVTYPE=usb_interface\0DRIVER=cdc_acm\0SEQNUM=4244\0",
        "tty": b"add@/devices/virtual/tty/ttyACM0\0ACTION=add\0DEVPATH=/devices/virtual/tty/ttyACM0\0"
        b"SUBSYSTEM=tty\0MAJOR=166\0MINOR=0\0DEVNAME=ttyACM0\0SEQNUM=4245",
        "libudev": b"libudev\0\xfe\xed\xca\xfe" + struct.pack("=IIIIIIII", 40, 40, 100, 0, 0, 0, 0, 0)
        + b"ACTION=add\0DEVPATH=" + DEVPATH + b"\0SUBSYSTEM=usb\0DEVTYPE=usb_device\0",
    },
    "usb_sysfs": {
        "esp32": bytes([0x7F]) + SEP.join([USB_UEVENT, b"303a\n", b"1001\n", b"ef\n", b"Espressif\n",
                                           b"USB JTAG/serial debug unit\n", b"7C:DF:A1:00:11:22\n"]),
        "hub": bytes([0x1F]) + SEP.join([USB_UEVENT.replace(b"303a/1001", b"1d6b/0002"), b"1d6b\n",
                                         b"0002\n", b"09\n", b"Linux 6.1.0 xhci-hcd\n"]),
        "hid": bytes([0x7F]) + SEP.join([USB_UEVENT, b"046d\n", b"c52b\n", b"03\n", b"Logitech\n",
                                         b"USB Receiver\n", b"\n"]),
        "interface": bytes([0x07]) + SEP.join([b"DEVTYPE=usb_interface\nDRIVER=cdc_acm\n", b"303a\n", b"1001\n"]),
        "latin1": bytes([0x7F]) + SEP.join([USB_UEVENT, b"0403\n", b"6001\n", b"00\n", b"M\xfcller GmbH\r\n",
                                            b"FT232R\n", b"A\xc0\x80B\n"]),
    },
    "device_match": {
        "tcp": bytes([2]) + b"192.168.1.20:502" + SEP + SEP + b"source" + SEP + b"arp_cache" + SEP
        + b"mac" + SEP + b"0a:1b:2c:3d:4e:5f",
        "tcp_answer": bytes([0x82]) + b"[fe80::1%2]:5025" + SEP + b"ACME,Model 1,SN1,1.0\r\n" + SEP
        + b"hostname" + SEP + b"scope.lab",
        "usb": bytes([1]) + b"0x303a:0x1001:7C:DF:A1" + SEP + SEP + b"vendor_id" + SEP + b"0x303a"
        + SEP + b"device_class" + SEP + b"3" + SEP + b"manufacturer" + SEP + "Espressif \u00e9\u2028".encode(),
        "serial": bytes([0x80]) + b"/dev/ttyUSB0" + SEP + b"\x00\xff OK\n" + SEP + b"baud_rate" + SEP
        + b"115200" + SEP + b"parity" + SEP + b"even" + SEP + b"data_bits" + SEP + b"7",
        "escapes": bytes([0]) + b'a"b\\c\td\x01\x7f\xc2\x85\xe2\x80\x8b\xef\xbb\xbf\xf0\x9f\x98\x80' + SEP + SEP
        + b"k\x00" + SEP + b"\xc3\x28\xe2\x82",
    },
    "number": {
        "baud": bytes([0x06]) + b"9600",
        "u64_max": bytes([0x06]) + b"18446744073709551615",
        "u64_over": bytes([0x06]) + b"18446744073709551616",
        "vid": bytes([0x03]) + b"303A",
        "class": bytes([0x00]) + b"+003",
        "signed": bytes([0x02]) + b"-1",
        "small_max": bytes([0x0E]) + b"999",
    },
    "runtime_env": {
        "four": bytes([0x0B]) + b"4" + SEP + b"tessul-worker",
        "plus": bytes([0x09]) + b"+2",
        "word": bytes([0x13]) + b"two" + SEP + "w\u00f6rker".encode(),
        "zero": bytes([0x07]) + b"0" + SEP + b"",
        "bad_utf8": bytes([0x0B]) + b"\xff\xfe" + SEP + b"\xed\xa0\x80",
        "unset": bytes([0x20]),
    },
    "serial_answer": {
        "scpi": struct.pack("!I", 9600) + bytes([0x03, 0x18]) + SEP + b"ttyUSB0" + SEP
        + b"ACME,Model 1,SN123,1.0\r\n" + SEP + b"ACME" + SEP + b"\r\n",
        "modbus": struct.pack("!I", 19200) + bytes([0xFF, 0x27]) + SEP + b"ttyS4" + SEP
        + b":010300000001FB\r\n" + SEP + b":01" + SEP + b"\n",
        "long": struct.pack("!I", 115200) + bytes([0x02, 0x18]) + SEP + b"ttyACM0" + SEP
        + bytes(range(32, 127)) * 2 + b"\r\n" + SEP + SEP + b"\r\n",
        "rfcomm": struct.pack("!I", 0xFFFFFFFF) + bytes([0x00, 0x00]) + SEP + b"rfcomm12" + SEP + b"\x00",
    },
    "host_text": {
        "v4": b"192.168.1.5",
        "v6": b"[::1]",
        "v6_scope": b"[fe80::1%1]",
        "v6_ifname": b"[fe80::1%lo]",
        "name": b"scope.lab",
        "v4_port": b"10.0.0.1:80",
    },
    "multicast": {
        "mdns": bytes([0x83]) + MDNS_ANSWER,
        "ssdp": bytes([0x84]) + SSDP_ANSWER + SEP + SSDP_ANSWER.replace(b"rootdevice", b"basic:1"),
        "tiny_buffer": bytes([0x80]) + SSDP_ANSWER + SEP + b"" + SEP + b"x",
        "empty": bytes([0x03]),
    },
}


def main() -> None:
    for target, seeds in SEEDS.items():
        d = ROOT / target
        d.mkdir(parents=True, exist_ok=True)
        for old in d.iterdir():
            old.unlink()
        for name, data in seeds.items():
            (d / name).write_bytes(data)
    print(f"{sum(map(len, SEEDS.values()))} seeds for {len(SEEDS)} targets in {ROOT}")


if __name__ == "__main__":
    main()
