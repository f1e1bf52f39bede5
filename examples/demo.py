"""A short tour of tessul: the host's subnets and what a found device looks like."""

import tessul


def main() -> None:
    print("tessul", ", ".join(tessul.__all__))
    print()
    print("Subnets a TCP discovery would sweep by default:")
    for cidr in tessul.local_subnets():
        print("  ", cidr)
    print()
    matches = [
        tessul.DeviceMatch(tessul.Transport.Serial, "/dev/ttyUSB0", b"ACME,DMM-1,1234\r\n",
                           {"baud_rate": "115200", "parity": "even"}),
        tessul.DeviceMatch(tessul.Transport.Usb, "303a:1001:XYZ", None,
                           {"serial_number": "XYZ", "device_class": "3"}),
        tessul.DeviceMatch(tessul.Transport.Tcp, "127.0.0.1:5025", b"ACME,SCOPE\n"),
    ]
    print("Matches, sorted by address, and how to open each one:")
    for m in sorted(matches):
        print("  ", m)
        print("      bus_params() ->", m.bus_params())


if __name__ == "__main__":
    main()
