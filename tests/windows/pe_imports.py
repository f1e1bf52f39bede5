"""The DLLs a Windows module loads, read from its import tables, and the check that a
wheel's module needs nothing a Windows machine with python.org's CPython 3.13 lacks:
Windows' own DLLs and python313.dll, no C++ runtime, libgcc or threads library beside it.

    pe_imports.py FILE              prints the DLLs, one a line
    pe_imports.py --check FILE      the same, and exits 1 naming any DLL not allowed
FILE is a .pyd, .dll or .exe, or a wheel, whose .pyd files are read.
"""

import struct
import sys
import zipfile

# Windows' own DLLs that the module may load; the Universal C Runtime's API sets
# (api-ms-win-crt-*) are Windows' own too, from Windows 10 on.
SYSTEM_DLLS = {"kernel32.dll", "ntdll.dll", "advapi32.dll", "user32.dll", "ws2_32.dll",
               "mswsock.dll", "iphlpapi.dll", "setupapi.dll", "cfgmgr32.dll", "msvcrt.dll",
               "ucrtbase.dll", "bcrypt.dll", "shell32.dll", "ole32.dll", "oleaut32.dll"}
INTERPRETER = "python313.dll"
IMPORT_DIRECTORY, DELAY_IMPORT_DIRECTORY = 1, 13


def imported_dlls(image: bytes) -> list[str]:
    """The DLL names of the import table and the delay-load import table, in order."""
    if image[:2] != b"MZ":
        raise ValueError("not a PE image (no MZ header)")
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE image (no PE signature)")
    sections, optional_size = struct.unpack_from("<2xH12xH", image, pe + 4)
    optional = pe + 24
    magic = struct.unpack_from("<H", image, optional)[0]
    directories = optional + {0x10B: 96, 0x20B: 112}[magic]
    table = optional + optional_size
    spans = [struct.unpack_from("<8xIIII", image, table + 40 * i) for i in range(sections)]

    def offset(rva: int) -> int:
        for virtual_size, address, raw_size, raw in spans:
            if address <= rva < address + max(virtual_size, raw_size):
                return raw + rva - address
        raise ValueError(f"RVA {rva:#x} is in no section")

    def text(rva: int) -> str:
        start = offset(rva)
        return image[start:image.index(b"\0", start)].decode("ascii")

    names = []
    for directory, size, name_at in ((IMPORT_DIRECTORY, 20, 12), (DELAY_IMPORT_DIRECTORY, 32, 4)):
        rva = struct.unpack_from("<I", image, directories + 8 * directory)[0]
        if rva == 0:
            continue
        at = offset(rva)
        while any(image[at:at + size]):
            names.append(text(struct.unpack_from("<I", image, at + name_at)[0]))
            at += size
    return names


def not_allowed(names: list[str]) -> list[str]:
    return [n for n in names if n.lower() not in SYSTEM_DLLS | {INTERPRETER}
            and not n.lower().startswith("api-ms-win-")]


def images(path: str) -> list[tuple[str, bytes]]:
    if path.endswith(".whl"):
        with zipfile.ZipFile(path) as z:
            return [(n, z.read(n)) for n in z.namelist() if n.endswith(".pyd")]
    with open(path, "rb") as f:
        return [(path, f.read())]


def main(argv: list[str]) -> int:
    check = argv[:1] == ["--check"]
    found = images(argv[-1])
    if not found:
        print(f"{argv[-1]}: no Windows module in it", file=sys.stderr)
        return 1
    status = 0
    for name, image in found:
        dlls = imported_dlls(image)
        print(f"{name}: {' '.join(dlls)}")
        if check:
            extra = not_allowed(dlls)
            if extra:
                print(f"{name}: loads DLLs that are neither Windows' own nor the interpreter's: "
                      f"{' '.join(extra)}", file=sys.stderr)
                status = 1
            if INTERPRETER not in (d.lower() for d in dlls):
                print(f"{name}: does not load {INTERPRETER}", file=sys.stderr)
                status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
