"""avahi-daemon as a test peer: a configuration for one interface and static services,
run in a mount namespace of its own (a private /run for its pid file and socket, and
its services folder bound over /etc/avahi/services), without D-Bus or a chroot."""

from __future__ import annotations

import shlex
import textwrap
from pathlib import Path


def avahi_command(folder: Path, host_name: str, iface: str,
                  services: list[tuple[str, str, int]]) -> list[str]:
    """Writes the configuration (answering on `iface` only, publishing nothing but the
    services) and one file per (name, type, port) service under `folder`, which must not
    exist yet; returns the command that runs the daemon with them, logging to stderr."""
    folder.mkdir()
    conf = folder / "avahi-daemon.conf"
    conf.write_text(textwrap.dedent(f"""\
        [server]
        host-name={host_name}
        domain-name=local
        use-ipv4=yes
        use-ipv6=no
        allow-interfaces={iface}
        enable-dbus=no
        [wide-area]
        enable-wide-area=no
        [publish]
        publish-hinfo=no
        publish-workstation=no
        publish-aaaa-on-ipv4=no
        [reflector]
        enable-reflector=no
        """))
    published = folder / "services"
    published.mkdir()
    for n, (name, kind, port) in enumerate(services):
        (published / f"s{n}.service").write_text(textwrap.dedent(f"""\
            <?xml version="1.0" standalone='no'?>
            <!DOCTYPE service-group SYSTEM "avahi-service.dtd">
            <service-group>
              <name>{name}</name>
              <service><type>{kind}</type><port>{port}</port></service>
            </service-group>
            """))
    script = (f"mount -t tmpfs tmpfs /run && mount --bind {shlex.quote(str(published))} "
              f"/etc/avahi/services && exec avahi-daemon -f {shlex.quote(str(conf))} "
              "--no-drop-root --no-chroot --no-rlimits --debug")
    return ["unshare", "--mount", "sh", "-c", script]
