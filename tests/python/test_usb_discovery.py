"""UsbDiscovery: configuration, listing and filters in every run mode, the matches
it builds, and the hot-plug watch, run against a fake sysfs USB tree and kernel-style
uevents in private namespaces (see fakeusb.py), plus a run on the real machine."""

import inspect
import json
import os
import signal
import subprocess
import time

import pytest

from support import children, fakeusb, runner, stub
import tessul
from support.fakeusb import fake_usb  # noqa: F401  (fixture)

SIGNATURE = ("(vid=None, pid=None, manufacturer=None, product_string=None, serial_number=None, "
             "device_class=None, cancellation_token=None)")

# The devices of the listing tests, by kernel name. libudev lists devices sorted by
# their sysfs path, so 1-10 comes between 1-1 and 1-2, and a hub's children right
# after the hub.
DEVICES = {
    "usb1": dict(vid=0x1D6B, pid=0x0002, device_class=9,
                 manufacturer="Linux 6.1.0-13-amd64 xhci-hcd", product="xHCI Host Controller",
                 serial="0000:00:14.0", interfaces=(9,)),
    "1-1": dict(vid=0x303A, pid=0x1001, device_class=0, manufacturer="Espressif",
                product="USB JTAG/serial debug unit", serial="F4:12:FA:4C:2B:10",
                interfaces=(2, 10, 0xFF)),
    "1-10": dict(vid=0x303A, pid=0x4001, device_class=0, interfaces=(0xFF,)),  # no strings
    "1-2": dict(vid=0x0403, pid=0x6001, device_class=0, manufacturer="FTDI",
                product="FT232R USB UART", serial="A123B"),
    # HID only at the interface level: device class 0.
    "1-3": dict(vid=0x046D, pid=0xC52B, device_class=0, manufacturer="Logitech",
                product="USB Receiver", interfaces=(3, 3, 3)),
    # HID at the device level.
    "1-4": dict(vid=0x16C0, pid=0x05DF, device_class=3, manufacturer="Microchip Technology Inc.",
                product="HID Sensor", serial="ABC", interfaces=(3,)),
    "1-5": dict(vid=0x04D8, pid=0x000A, device_class=2, manufacturer="micro devices",
                product="CDC RS-232 Emulation Demo", interfaces=(2, 10)),
    "1-7": dict(vid=0x05E3, pid=0x0608, device_class=9, product="USB2.0 Hub", interfaces=(9,)),
    "1-7.2": dict(vid=0x303A, pid=0x1001, device_class=0, manufacturer="Espressif",
                  product="USB JTAG/serial debug unit", serial="AB:CD:EF", interfaces=(2, 10)),
    "usb2": dict(vid=0x1D6B, pid=0x0003, device_class=9,
                 manufacturer="Linux 6.1.0-13-amd64 xhci-hcd", product="xHCI Host Controller",
                 serial="0000:00:14.0", interfaces=(9,)),
    "2-1": dict(vid=0x0781, pid=0x5581, device_class=0, manufacturer="SanDisk", product="Ultra",
                serial="4C530001", interfaces=(8,)),
    # Vendor-specific device class, only a product string.
    "2-2": dict(vid=0x1A86, pid=0x7523, device_class=0xFF, product="USB Serial"),
    # Strings are kept as the kernel has them, trailing space included.
    "2-3": dict(vid=0x067B, pid=0x2303, device_class=0, manufacturer="Prolific Technology Inc. ",
                product="USB-Serial Controller"),
}
LIST_ORDER = ["usb1", "1-1", "1-10", "1-2", "1-3", "1-4", "1-5", "1-7", "1-7.2", "usb2", "2-1",
              "2-2", "2-3"]


def build(tree, names=None):
    for name in names or LIST_ORDER:
        tree.add_device(name, **DEVICES[name])


def expected_match(name):
    """The address and info a device of DEVICES must give."""
    d = DEVICES[name]
    info = {"vendor_id": f"0x{d['vid']:04x}", "product_id": f"0x{d['pid']:04x}",
            "device_class": str(d["device_class"])}
    for key, field in (("manufacturer", "manufacturer"), ("product", "product"),
                       ("serial", "serial_number")):
        if d.get(key) is not None:
            info[field] = d[key]
    address = f"0x{d['vid']:04x}:0x{d['pid']:04x}"
    if d.get("serial") is not None:
        address += ":" + d["serial"]
    return address, info


def addresses(names):
    return [expected_match(n)[0] for n in names]


def run_ok(tree, code, timeout=60):
    """Runs Python code, or a command (a list, as runner.call gives), in the fake USB
    environment of tree; it must succeed, and its last line is JSON."""
    if isinstance(code, list):
        done = fakeusb.run_argv(tree.root, code, timeout=timeout)
    else:
        done = fakeusb.run(tree.root, code, timeout=timeout)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


# ---------------------------------------------------------------- configuration


def test_signature_and_docstrings():
    assert str(inspect.signature(tessul.UsbDiscovery)) == SIGNATURE
    assert tessul.UsbDiscovery.__doc__ == stub.doc("UsbDiscovery")
    # The methods' docstrings are the stub's, each with its "# Errors": test_module.py.
    assert "`interval_ms`: Ignored" in tessul.UsbDiscovery.watch.__doc__
    assert tessul.UsbDiscovery.watch.__text_signature__ == "($self, on_added, on_removed, interval_ms)"
    assert tessul.UsbDiscovery.discover_streaming.__text_signature__ == "($self, callback)"
    assert tessul.UsbDiscovery.discover.__text_signature__ == "($self)"
    assert tessul.UsbDiscovery.discover_async.__text_signature__ == "($self)"


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"vid": 65536}, OverflowError),
        ({"vid": -1}, OverflowError),
        ({"pid": 2**64}, OverflowError),
        ({"pid": "1001"}, TypeError),
        ({"vid": 1.0}, TypeError),
        ({"manufacturer": b"FTDI"}, TypeError),
        ({"product_string": 3}, TypeError),
        ({"serial_number": 12}, TypeError),
        ({"device_class": 256}, OverflowError),
        ({"device_class": -1}, OverflowError),
        ({"cancellation_token": object()}, TypeError),
    ],
)
def test_bad_arguments_name_the_argument(kwargs, error):
    (name,) = kwargs
    with pytest.raises(error, match=f"'{name}'"):
        tessul.UsbDiscovery(**kwargs)


def test_arguments_by_position_and_no_attributes():
    token = tessul.CancellationToken()
    d = tessul.UsbDiscovery(0x303A, 0x1001, "Espr", "JTAG", "F4", 0, token)
    assert not [n for n in dir(d) if not n.startswith("_")
                and n not in ("discover", "discover_streaming", "discover_async", "watch")]
    with pytest.raises(TypeError):
        tessul.UsbDiscovery(1, 2, "a", "b", "c", 3, None, 4)
    with pytest.raises(AttributeError):
        d.vid = 1


# ---------------------------------------------------------------- listing

def list_in_every_mode(cases):
    return runner.call(children.list_in_every_mode, cls="UsbDiscovery", transport="Usb",
                       cases=cases)


FILTER_CASES = {
    # name: ((positional args), {keyword args}, [expected devices in list order])
    "none": ((), {}, LIST_ORDER),
    "vid": ((), {"vid": 0x303A}, ["1-1", "1-10", "1-7.2"]),
    "pid": ((), {"pid": 0x1001}, ["1-1", "1-7.2"]),
    "vid_pid": ((), {"vid": 0x303A, "pid": 0x4001}, ["1-10"]),
    "vid_pid_none": ((), {"vid": 0x303A, "pid": 0x6001}, []),
    "manufacturer": ((), {"manufacturer": "Micro"}, ["1-4"]),
    "manufacturer_lower": ((), {"manufacturer": "micro"}, ["1-5"]),
    "manufacturer_empty": ((), {"manufacturer": ""},
                           ["usb1", "1-1", "1-2", "1-3", "1-4", "1-5", "1-7.2", "usb2", "2-1",
                            "2-3"]),
    "manufacturer_padded": ((), {"manufacturer": " FTDI"}, []),
    "manufacturer_trailing_space": ((), {"manufacturer": "Inc. "}, ["2-3"]),
    "manufacturer_word": ((), {"manufacturer": "Technology"}, ["1-4", "2-3"]),
    "product": ((), {"product_string": "UART"}, ["1-2"]),
    "product_many": ((), {"product_string": "xHCI"}, ["usb1", "usb2"]),
    "product_empty": ((), {"product_string": ""},
                      [n for n in LIST_ORDER if n != "1-10"]),
    "serial_substring": ((), {"serial_number": "12"}, ["1-1", "1-2"]),
    "serial": ((), {"serial_number": "ABC"}, ["1-4"]),
    "serial_case": ((), {"serial_number": "abc"}, []),
    "serial_empty": ((), {"serial_number": ""},
                     ["usb1", "1-1", "1-2", "1-4", "1-7.2", "usb2", "2-1"]),
    "class_0": ((), {"device_class": 0}, ["1-1", "1-10", "1-2", "1-3", "1-7.2", "2-1", "2-3"]),
    "class_3": ((), {"device_class": 3}, ["1-4"]),
    "class_9": ((), {"device_class": 9}, ["usb1", "1-7", "usb2"]),
    "class_255": ((), {"device_class": 255}, ["2-2"]),
    "class_254": ((), {"device_class": 254}, []),
    "all_six": ((), {"vid": 0x303A, "pid": 0x1001, "manufacturer": "Espressif",
                     "product_string": "JTAG", "serial_number": "AB", "device_class": 0},
                ["1-7.2"]),
    "positional": ((0x303A, 0x1001, "Espr", "JTAG", "F4", 0), {}, ["1-1"]),
}


def test_filters_in_every_mode(fake_usb):
    build(fake_usb)
    cases = {name: (list(args), kwargs) for name, (args, kwargs, _) in FILTER_CASES.items()}
    result = run_ok(fake_usb, list_in_every_mode(cases))
    for name, (_, _, names) in FILTER_CASES.items():
        expected = [[*expected_match(n)[:1], None, expected_match(n)[1], True] for n in names]
        for mode, matches in result[name].items():
            assert matches == expected, (name, mode)


def test_no_devices_gives_an_empty_list(fake_usb):
    result = run_ok(fake_usb, list_in_every_mode({"none": [[], {}]}))
    assert result["none"] == {"discover": [], "streaming": [], "seen": [], "async": []}


def test_match_fields_and_derived_properties(fake_usb):
    build(fake_usb)
    result = run_ok(fake_usb, runner.call(children.usb_match_details))
    assert list(result) == addresses(LIST_ORDER)
    # The serial number is appended to the address as reported, colons and all.
    assert "0x303a:0x1001:F4:12:FA:4C:2B:10" in result
    assert "0x303a:0x4001" in result  # no serial number: no suffix
    for name in LIST_ORDER:
        d = DEVICES[name]
        got = result[expected_match(name)[0]]
        assert (got["vendor_id"], got["product_id"]) == (d["vid"], d["pid"]), name
        params = [["vendor", d["vid"]], ["product", d["pid"]]]
        if d.get("serial") is not None:
            params.append(["serial_number", d["serial"]])
        assert got["bus_params"] == params, name
        # HID counts only at the device level: the receiver with three HID
        # interfaces but device class 0 is not HID.
        assert got["is_hid"] is (name == "1-4"), name
        assert got["repr"].startswith("DeviceMatch("), name


def test_device_class_filter_zero_keeps_interface_hid_devices_as_not_hid(fake_usb):
    build(fake_usb, ["1-3", "1-4"])
    result = run_ok(fake_usb, """
        import json, tessul
        print(json.dumps({c: [[m.address, m.is_hid, m.info["device_class"]]
                              for m in tessul.UsbDiscovery(device_class=c).discover()]
                          for c in (0, 3)}))
    """)
    assert result == {"0": [["0x046d:0xc52b", False, "0"]],
                      "3": [["0x16c0:0x05df:ABC", True, "3"]]}


def test_streaming_calls_back_in_list_order_after_the_whole_listing(fake_usb):
    build(fake_usb)
    result = run_ok(fake_usb, f"""
        import json, tessul
        from support import fakeusb
        NAMES = {LIST_ORDER!r}
        d = tessul.UsbDiscovery()
        out = {{"listed": [m.address for m in d.discover()]}}

        calls = []
        def raising(m):
            calls.append(m.address)
            if len(calls) == 2:
                raise KeyError("second")
        try:
            d.discover_streaming(raising)
            out["raised"] = None
        except KeyError as e:
            out["raised"] = repr(e)
        out["calls_before_raise"] = calls

        # The first callback unplugs everything: the remaining callbacks still get
        # every device, because the listing was complete before the first call.
        tree = fakeusb.FakeUsbTree("/sys")
        seen, after = [], []
        def unplugging(m):
            if not seen:
                for name in ("usb1", "usb2"):
                    tree.remove_device(name)
                after.extend(x.address for x in d.discover())
            seen.append(m)
        returned = d.discover_streaming(unplugging)
        out["seen"] = [m.address for m in seen]
        out["after_unplug"] = after
        out["returned"] = [m.address for m in returned]
        out["returned_equal"] = [a == b for a, b in zip(returned, seen)]
        print(json.dumps(out))
    """)
    listed = addresses(LIST_ORDER)
    assert result["listed"] == listed
    assert result["raised"] == "KeyError('second')"
    assert result["calls_before_raise"] == listed[:2]
    assert result["after_unplug"] == []
    assert result["seen"] == listed
    assert result["returned"] == listed
    assert all(result["returned_equal"])


def test_concurrent_runs_of_one_object_agree(fake_usb):
    build(fake_usb)
    result = run_ok(fake_usb, """
        import asyncio, json, threading, tessul
        d = tessul.UsbDiscovery(vid=0x303A)
        results = []
        def worker():
            for _ in range(10):
                results.append([m.address for m in d.discover()])
        threads = [threading.Thread(target=worker) for _ in range(4)]
        for t in threads:
            t.start()
        async def gather():
            return await asyncio.wait_for(
                asyncio.gather(*(d.discover_async() for _ in range(8))), 20)
        awaited = asyncio.run(gather())
        for t in threads:
            t.join(20)
        results += [[m.address for m in ms] for ms in awaited]
        print(json.dumps({"runs": len(results), "distinct": sorted(set(map(tuple, results)))}))
    """)
    assert result["runs"] == 48
    assert result["distinct"] == [addresses(["1-1", "1-10", "1-7.2"])]


def test_unreadable_device_list_is_a_runtime_error_in_every_mode(fake_usb):
    build(fake_usb, ["1-1"])
    fake_usb.break_device_list()
    result = run_ok(fake_usb, """
        import asyncio, json, tessul
        d = tessul.UsbDiscovery()
        async def run_async():
            return await asyncio.wait_for(d.discover_async(), 10)
        calls = []
        out = []
        for run in (d.discover, lambda: d.discover_streaming(calls.append),
                    lambda: asyncio.run(run_async())):
            try:
                run()
                out.append(None)
            except Exception as e:
                out.append([type(e).__name__, str(e)])
        print(json.dumps({"errors": out, "calls": len(calls)}))
    """)
    errors = result["errors"]
    assert result["calls"] == 0
    assert all(e is not None and e[0] == "RuntimeError" for e in errors), errors
    messages = {e[1] for e in errors}
    assert len(messages) == 1, errors
    (message,) = messages
    # The facility's own text, with no prefix added (unlike the serial "serial: ").
    assert message and not message.lower().startswith("usb: ") and not message.startswith("serial: ")


# ---------------------------------------------------------------- hot-plug watch

ESP_NEW = dict(name="1-6", vid=0x303A, pid=0x1001, manufacturer="Espressif",
               product="USB JTAG/serial debug unit", serial="NEW", interfaces=(2, 10, 0xFF))
MARKER = dict(name="1-8", vid=0x303A, pid=0x1001, manufacturer="Espressif",
              product="USB JTAG/serial debug unit", serial="MARK", interfaces=(2, 10, 0xFF))
FTDI_NEW = dict(name="1-5", vid=0x0403, pid=0x6015, manufacturer="FTDI",
                product="FT230X Basic UART", serial="DK0AB", interfaces=(0xFF,))


def match_of(device):
    info = {"vendor_id": f"0x{device['vid']:04x}", "product_id": f"0x{device['pid']:04x}",
            "device_class": "0", "manufacturer": device["manufacturer"],
            "product": device["product"], "serial_number": device["serial"]}
    return {"address": f"0x{device['vid']:04x}:0x{device['pid']:04x}:{device['serial']}",
            "info": info, "response": None, "usb": True, "thread": True}


def cancel_and_check(w, calls):
    w.command("cancel")
    cancelling = w.expect("cancelling")
    returned = w.expect("returned")
    assert returned["value"] == "None"
    assert returned["calls"] == calls
    assert returned["t"] - cancelling["t"] < 0.25
    assert w.wait() == 0


@pytest.mark.parametrize("interval_ms", [None, 0, 5000])
def test_watch_reports_present_devices_then_arrivals_and_removals(fake_usb, interval_ms):
    build(fake_usb, ["1-1", "1-2", "1-10"])
    with fakeusb.WatchChild(fake_usb.root, {"vid": 0x303A}, interval_ms) as w:
        w.expect("start")
        initial = [w.expect("added")["match"], w.expect("added")["match"]]
        assert sorted(m["address"] for m in initial) == sorted(addresses(["1-1", "1-10"]))
        for m in initial:
            name = "1-1" if m["address"].endswith(DEVICES["1-1"]["serial"]) else "1-10"
            address, info = expected_match(name)
            assert m == {"address": address, "info": info, "response": None, "usb": True,
                         "thread": True}
        w.command("wait_listening")
        w.expect("listening")
        # Each of the next three steps alone must call nothing; the arrival after
        # them is then the next callback, since events are handled in order.
        w.command("resend_add", name="1-1")  # already known
        w.command("plug", device=FTDI_NEW)  # fails the filter
        w.command("unplug", name="1-5")
        w.command("plug", device=ESP_NEW)
        added = w.expect("added")
        assert added["match"] == match_of(ESP_NEW)
        w.command("unplug", name="1-2")  # listed but filtered out at the start
        w.command("unplug", name="1-6")
        removed = w.expect("removed")
        assert removed["match"] == match_of(ESP_NEW)
        assert removed["equal"] is True and removed["same_object"] is False
        w.command("unplug", name="1-1")  # present from the start
        removed = w.expect("removed")
        assert removed["match"]["address"] == expected_match("1-1")[0]
        assert removed["equal"] is True and removed["same_object"] is False
        cancel_and_check(w, ["added"] * 3 + ["removed"] * 2)


def test_watch_reports_a_replugged_device_again(fake_usb):
    with fakeusb.WatchChild(fake_usb.root, {"serial_number": "NEW"}) as w:
        w.expect("start")
        w.command("wait_listening")
        w.expect("listening")
        for _ in range(3):
            w.command("plug", device=ESP_NEW)
            assert w.expect("added")["match"] == match_of(ESP_NEW)
            w.command("unplug", name=ESP_NEW["name"])
            assert w.expect("removed")["equal"] is True
        cancel_and_check(w, ["added", "removed"] * 3)


def test_watch_loses_nothing_in_a_burst_larger_than_its_queue(fake_usb):
    # 100 devices plugged at once are 400 uevents (add and bind for each device and
    # its interface); slow callbacks keep the watch's queue of 64 full meanwhile.
    devices = [dict(name=f"{1 + i // 15}-{1 + i % 15}", vid=0x303A, pid=0x1001,
                    serial=f"B{i:03d}") for i in range(100)]
    with fakeusb.WatchChild(fake_usb.root, {"vid": 0x303A}, callback_sleep=0.002) as w:
        w.expect("start")
        w.command("wait_listening")
        w.expect("listening")
        w.command("plug_many", devices=devices)
        got = [w.expect("added")["match"]["address"] for _ in devices]
        assert sorted(got) == sorted(f"0x303a:0x1001:B{i:03d}" for i in range(100))
        w.command("unplug_many", names=[d["name"] for d in devices])
        removed = [w.expect("removed") for _ in devices]
        assert sorted(r["match"]["address"] for r in removed) == sorted(got)
        assert all(r["equal"] for r in removed)
        cancel_and_check(w, ["added"] * 100 + ["removed"] * 100)


def test_watch_cancelled_from_another_thread_without_activity(fake_usb):
    build(fake_usb, ["1-2"])
    with fakeusb.WatchChild(fake_usb.root, {"vid": 0xFFFF}) as w:
        w.expect("start")
        w.command("wait_listening")
        w.expect("listening")
        cancel_and_check(w, [])



def test_watch_runs_signal_handlers_while_waiting(fake_usb):
    # A handler cancelling the token (the pattern the serial watch test uses) must
    # run while the watch waits for events, and KeyboardInterrupt must get through.
    child = fakeusb.spawn(fake_usb.root, """
        import signal, tessul
        token = tessul.CancellationToken()
        signal.signal(signal.SIGUSR1, lambda *a: token.cancel())
        print("watching", flush=True)
        print("result", tessul.UsbDiscovery(cancellation_token=token).watch(print, print, None),
              flush=True)
    """, stdin=subprocess.DEVNULL)
    try:
        assert child.stdout.readline() == "watching\n"
        time.sleep(0.3)
        child.send_signal(signal.SIGUSR1)
        out, _ = child.communicate(timeout=3)
        assert out == "result None\n"
    except subprocess.TimeoutExpired:
        pytest.fail("the watch did not react to SIGUSR1 within 3 s")
    finally:
        child.kill()
        child.wait()


def test_watch_ends_with_the_exception_of_the_first_initial_callback(fake_usb):
    build(fake_usb, ["1-1", "1-10", "1-7", "1-7.2"])
    with fakeusb.WatchChild(fake_usb.root, {"vid": 0x303A}, raise_in="added") as w:
        w.expect("start")
        w.expect("added")
        raised = w.expect("raised")
        assert (raised["type"], raised["message"]) == ("LookupError", "from on_added")
        assert raised["calls"] == ["added"]
        # The token stays clear, so the event thread lives on; the process must
        # still end normally.
        assert w.wait() == 0


def test_watches_whose_callback_raised_leave_no_thread_or_socket_behind(fake_usb):
    # Nothing happens on the bus afterwards and the tokens stay clear: each watch's
    # event thread and netlink socket must go because its receiver is gone.
    build(fake_usb, ["1-1"])
    result = run_ok(fake_usb, """
        import json, os, time, tessul
        from support import fakeusb
        tasks = lambda: len(os.listdir("/proc/self/task"))
        fds = lambda: len(os.listdir("/proc/self/fd"))
        tessul.UsbDiscovery().discover()  # the shared runtime's threads start here
        before = (tasks(), fds())
        token = tessul.CancellationToken()
        def boom(m):
            raise LookupError("receiver gone")
        raised = 0
        for _ in range(50):
            try:
                tessul.UsbDiscovery(cancellation_token=token).watch(boom, boom, None)
            except LookupError:
                raised += 1
        ended = time.monotonic()
        while ((tasks(), fds()) != before or fakeusb.uevent_listeners()) and time.monotonic() - ended < 5:
            time.sleep(0.002)
        print(json.dumps({"raised": raised, "threads": tasks() - before[0], "fds": fds() - before[1],
                          "listeners": fakeusb.uevent_listeners(), "took": time.monotonic() - ended}))
    """)
    assert result["raised"] == 50
    assert (result["threads"], result["fds"], result["listeners"]) == (0, 0, 0), result


@pytest.mark.parametrize("replug", [False, True], ids=["unplugged", "replugged"])
def test_watch_reads_the_list_again_after_its_socket_overflowed(fake_usb, replug):
    # The kernel drops the unplug of a watched device (and, "replugged", its plug-in
    # again at the same port) because the watch's socket is full: a uevent flood while
    # its first callback holds it. Once the queue has been read, the watch must read
    # the list again and report what changed, so that nothing is missed afterwards.
    lost = dict(ESP_NEW, serial="LOST")
    fake_usb.add_device(**lost)
    with fakeusb.WatchChild(fake_usb.root, {"serial_number": "LOST"}, hold_first=True) as w:
        w.expect("start")
        first = w.expect("added")["match"]
        assert first == match_of(lost)
        w.command("wait_listening")
        w.expect("listening")
        w.command("overflow_then_unplug", device=lost, replug=replug)
        report = w.expect("lost", timeout=60)
        assert report["dropped"] == report["sent"] > 0, report  # none of it arrived
        w.command("release")
        removed = w.expect("removed", timeout=30)
        assert removed["match"] == first and removed["equal"] is True
        if not replug:
            w.command("plug", device=lost)  # a later plug-in on the same port
        assert w.expect("added", timeout=30)["match"] == first
        w.command("unplug", name=lost["name"])
        assert w.expect("removed")["equal"] is True
        cancel_and_check(w, ["added", "removed", "added", "removed"])


def test_watch_starts_empty_when_the_device_list_is_unreadable(fake_usb):
    build(fake_usb, ["1-1"])
    fake_usb.break_device_list()
    with fakeusb.WatchChild(fake_usb.root) as w:
        w.expect("start")
        w.command("wait_listening")
        w.expect("listening")
        w.command("plug", device=ESP_NEW)
        assert w.expect("added")["match"] == match_of(ESP_NEW)
        w.command("unplug", name=ESP_NEW["name"])
        assert w.expect("removed")["equal"] is True
        cancel_and_check(w, ["added", "removed"])


@pytest.mark.parametrize("sender", [
    # A root process may attach credentials naming another uid; the watch must judge
    # by those.
    pytest.param({"claimed_uid": 1000}, id="claiming_a_non_root_sender"),
    # uid 65534 with CAP_NET_ADMIN (needed to multicast at all).
    pytest.param({"uid": 65534}, id="from_an_unprivileged_process"),
])
def test_watch_ignores_uevents_of_a_non_root_sender(fake_usb, sender):
    if "uid" in sender:
        reason = fakeusb.unprivileged_sender_available()
        if reason:
            pytest.skip(reason)
    with fakeusb.WatchChild(fake_usb.root) as w:
        w.expect("start")
        w.command("wait_listening")
        w.expect("listening")
        # The marker, sent next by root, must be the first arrival.
        w.command("plug", device=ESP_NEW, **sender)
        w.command("plug", device=MARKER)
        assert w.expect("added")["match"] == match_of(MARKER)
        w.command("resend_add", name=ESP_NEW["name"])
        assert w.expect("added")["match"] == match_of(ESP_NEW)
        cancel_and_check(w, ["added", "added"])


def test_watch_with_a_token_already_set_reports_present_devices_and_returns(fake_usb):
    build(fake_usb, ["1-1", "1-2"])
    result = run_ok(fake_usb, """
        import json, time, tessul
        token = tessul.CancellationToken()
        token.cancel()
        added, removed = [], []
        start = time.monotonic()
        value = tessul.UsbDiscovery(cancellation_token=token).watch(
            lambda m: added.append(m.address), removed.append, None)
        print(json.dumps({"value": repr(value), "added": sorted(added), "removed": len(removed),
                          "took": time.monotonic() - start}))
    """)
    assert result["value"] == "None"
    assert result["added"] == sorted(addresses(["usb1", "1-1", "1-2"]))
    assert result["removed"] == 0
    assert result["took"] < 0.25


def test_watch_raises_when_the_hot_plug_watcher_cannot_start(fake_usb):
    build(fake_usb, ["1-1"])
    # With the open-file limit at the lowest free descriptor, the watcher's socket
    # cannot be created. A timer cancels the token in case the watch starts anyway.
    result = run_ok(fake_usb, """
        import json, os, resource, threading, tessul
        token = tessul.CancellationToken()
        d = tessul.UsbDiscovery(cancellation_token=token)
        calls = []
        timer = threading.Timer(5, token.cancel)
        timer.start()
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        lowest_free = os.open("/dev/null", os.O_RDONLY)
        os.close(lowest_free)
        resource.setrlimit(resource.RLIMIT_NOFILE, (lowest_free, hard))
        try:
            d.watch(calls.append, calls.append, None)
            outcome = None
        except Exception as e:
            outcome = [type(e).__name__, str(e)]
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        timer.cancel()
        print(json.dumps({"outcome": outcome, "calls": len(calls),
                          "listed": [m.address for m in d.discover()]}))
    """)
    assert result["outcome"] is not None and result["outcome"][0] == "RuntimeError", result
    assert result["outcome"][1] and not result["outcome"][1].lower().startswith("usb: ")
    assert result["calls"] == 0
    assert result["listed"] == addresses(["usb1", "1-1"])


def test_watch_argument_checks_come_before_anything_starts(fake_usb):
    build(fake_usb, ["1-1"])
    result = run_ok(fake_usb, """
        import json, os, tessul
        from support import fakeusb
        calls = []
        tasks = lambda: len(os.listdir("/proc/self/task"))
        before = tasks()
        out = {}
        def attempt(name, d, *args):
            try:
                d.watch(*args)
                out[name] = None
            except Exception as e:
                out[name] = [type(e).__name__, str(e)]
        plain = tessul.UsbDiscovery()
        token = tessul.CancellationToken()
        with_token = tessul.UsbDiscovery(cancellation_token=token)
        attempt("no_token", plain, calls.append, calls.append, None)
        attempt("no_token_5000", plain, calls.append, calls.append, 5000)
        attempt("no_token_negative", plain, calls.append, calls.append, -1)
        attempt("negative", with_token, calls.append, calls.append, -1)
        attempt("too_big", with_token, calls.append, calls.append, 2**64)
        attempt("float", with_token, calls.append, calls.append, 1.5)
        attempt("missing", with_token, calls.append, calls.append)
        out["calls"] = len(calls)
        out["new_threads"] = tasks() - before
        out["listeners"] = fakeusb.uevent_listeners()
        print(json.dumps(out))
    """)
    message = ["ValueError", "UsbDiscovery.watch() requires a cancellation_token"]
    assert result["no_token"] == message
    assert result["no_token_5000"] == message
    # interval_ms is converted before the token is looked at.
    assert result["no_token_negative"][0] == "OverflowError"
    assert result["negative"][0] == "OverflowError" and "interval_ms" in result["negative"][1]
    assert result["too_big"][0] == "OverflowError"
    assert result["float"][0] == "TypeError"
    assert result["missing"][0] == "TypeError"
    assert result["calls"] == 0
    assert result["new_threads"] == 0
    assert result["listeners"] == 0


# ---------------------------------------------------------------- the real machine


def test_real_machine_lists_and_watch_cancels_promptly(python_subprocess):
    done = python_subprocess("""
        import asyncio, json, threading, time, tessul
        found = tessul.UsbDiscovery().discover()
        streamed = []
        tessul.UsbDiscovery().discover_streaming(streamed.append)
        async def run_async():
            return await asyncio.wait_for(tessul.UsbDiscovery().discover_async(), 20)
        awaited = asyncio.run(run_async())
        token = tessul.CancellationToken()
        added = []
        cancelled_at = []
        def cancel():
            cancelled_at.append(time.monotonic())
            token.cancel()
        timer = threading.Timer(0.5, cancel)
        timer.start()
        result = tessul.UsbDiscovery(cancellation_token=token).watch(added.append, print, None)
        returned_at = time.monotonic()
        print(json.dumps({
            "type": type(found).__name__,
            "found": [m.address for m in found],
            "usb": all(m.transport is tessul.Transport.Usb for m in found),
            "streamed": [m.address for m in streamed],
            "awaited": [m.address for m in awaited],
            "added": sorted(m.address for m in added),
            "result": repr(result),
            "latency": returned_at - cancelled_at[0],
        }))
    """, timeout=60)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout.splitlines()[-1])
    assert result["type"] == "list"
    assert result["usb"]
    listed = "/sys/bus/usb/devices"
    if not os.path.isdir(listed) or not any(":" not in n for n in os.listdir(listed)):
        assert result["found"] == []  # no USB on this machine
    assert result["streamed"] == result["found"]
    assert result["awaited"] == result["found"]
    assert result["added"] == sorted(result["found"])
    assert result["result"] == "None"
    assert result["latency"] < 0.25
