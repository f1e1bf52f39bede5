// Serial ports on Windows: an exclusive overlapped handle of \\.\COMn, the line set
// through the device control block, waits bounded by WaitForMultipleObjects for the
// blocking port and Asio's completion port for the asynchronous one.
//
// How a read returns as soon as a byte is there. The port's read time-outs are set
// once, at open, to MAXDWORD, MAXDWORD and MAXDWORD - 1 (Windows: a read returns at
// its first byte, or after 49 days), and every read asks the driver for ONE byte; the
// rest of what has arrived is then read at once, sized by ClearCommError's count of
// waiting bytes. Wine does not give those time-outs their Windows meaning (its reads
// wait until the buffer is full, whatever the time-outs), and a one-byte buffer is
// full at the first byte, so the same code serves both. The time a blocking read may
// take is ours to bound: WaitForMultipleObjects on the read's event and the
// interrupt's, then CancelIoEx and a wait for the cancel to land.
#include "tessul/platform/serial_port.hpp"

#include <windows.h>

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/stream_handle.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <utility>

#include "tessul/platform/windows/kernel_handle.hpp"
#include "tessul/platform/windows/system_text.hpp"
#include "tessul/platform/windows/wait_interrupt_native.hpp"

namespace tessul {
namespace {

// What discarding pending input clears: the receive buffer, and a read in progress.
constexpr DWORD purge_input = PURGE_RXABORT | PURGE_RXCLEAR;
static_assert(purge_input == 0x000A);
// The device control block as GetCommState and SetCommState take it (DCBlength).
static_assert(sizeof(DCB) == 28);

// The longest a lone read may take to move bytes that are already there.
constexpr DWORD waiting_bytes_limit_ms = 1000;
// What a write may take beyond the time its bytes need on the line.
constexpr DWORD stalled_write_ms = 2000;

// Milliseconds one byte (start, 8 data, parity, 2 stop bits at the most) takes at `rate`,
// rounded up.
DWORD byte_time_ms(std::uint32_t rate) noexcept {
    return rate == 0 ? 1000 : static_cast<DWORD>((12'000 + std::uint64_t{rate} - 1) / rate);
}

std::wstring device_path(const std::string& port_name) {
    std::wstring wide;
    if (!port_name.empty()) {
        const int size = static_cast<int>(port_name.size());
        const int n = ::MultiByteToWideChar(CP_UTF8, 0, port_name.data(), size, nullptr, 0);
        if (n > 0) {
            wide.resize(static_cast<std::size_t>(n));
            ::MultiByteToWideChar(CP_UTF8, 0, port_name.data(), size, wide.data(), n);
        }
    }
    // COM10 and above are reachable only through the device namespace.
    if (wide.starts_with(L"\\\\.\\")) return wide;
    return L"\\\\.\\" + wide;
}

// WaitForMultipleObjects' milliseconds for what is left of a wait (INFINITE excluded).
DWORD wait_ms(std::chrono::nanoseconds left) noexcept {
    if (left <= std::chrono::nanoseconds::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

// Reads what the driver holds already, up to into.size() bytes. The bytes are there,
// so the read completes at once; the low bit of the event keeps its completion away
// from a completion port the handle may be bound to.
std::size_t read_waiting(HANDLE handle, std::span<std::uint8_t> into, HANDLE event) noexcept {
    COMSTAT status{};
    DWORD errors = 0;
    if (into.empty() || !::ClearCommError(handle, &errors, &status) || status.cbInQue == 0)
        return 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(status.cbInQue, into.size()));
    OVERLAPPED o{};
    o.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(event) | 1);
    DWORD got = 0;
    if (!::ReadFile(handle, into.data(), want, nullptr, &o)) {
        if (::GetLastError() != ERROR_IO_PENDING) return 0;
        if (::WaitForSingleObject(event, waiting_bytes_limit_ms) != WAIT_OBJECT_0) {
            ::CancelIoEx(handle, &o);
        }
    }
    // After a cancel too: the bytes it moved before it landed are ours.
    ::GetOverlappedResult(handle, &o, &got, TRUE);
    return got;
}

// Writes the settings' rate, framing and flow control into `state`; the rest of it
// (buffer limits, special characters other than XON and XOFF) stays the driver's.
void apply_line_settings(DCB& state, const serial_port_settings& s) noexcept {
    state.DCBlength = sizeof state;
    state.BaudRate = s.rate;
    state.ByteSize = s.data_bits;
    state.Parity = s.parity == serial_parity::odd    ? ODDPARITY
                   : s.parity == serial_parity::even ? EVENPARITY
                                                     : NOPARITY;
    state.StopBits = s.stop_bits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    state.fBinary = TRUE;
    state.fParity = s.parity != serial_parity::none;
    // DTR up and no DTR/DSR handshake; RTS up, or driven by the receive buffer.
    state.fDtrControl = DTR_CONTROL_ENABLE;
    state.fOutxDsrFlow = FALSE;
    state.fDsrSensitivity = FALSE;
    const bool hardware = s.flow_control == serial_flow_control::hardware;
    const bool software = s.flow_control == serial_flow_control::software;
    state.fOutxCtsFlow = hardware;
    state.fRtsControl = hardware ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    state.fOutX = software;
    state.fInX = software;
    state.fTXContinueOnXoff = TRUE;
    // Set always: SetCommState refuses equal XON and XOFF characters, whatever the flow
    // control, and a driver may report them as 0.
    state.XonChar = 0x11;
    state.XoffChar = 0x13;
    state.fErrorChar = FALSE;
    state.fNull = FALSE;
    state.fAbortOnError = FALSE;
}

}  // namespace

// The open handle of a port, which both kinds of port hold, and what closing it must
// give back: the line settings and time-outs found at open.
struct serial_line {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool owns_handle = true;  // false once the asynchronous port's stream owns it
    DCB saved_state{};
    COMMTIMEOUTS saved_timeouts{};
    bool saved = false;
    std::uint32_t rate = 0;

    serial_line() = default;
    serial_line(const serial_line&) = delete;
    serial_line& operator=(const serial_line&) = delete;
    ~serial_line() { close(); }

    // The line state as the driver has it, at the new rate. A value out of its range is
    // written back as the plain one: Wine over a Linux pseudo-terminal (which keeps 8 data
    // bits and no parity whatever is set) reports such a parity after odd parity was
    // asked for, and SetCommState would refuse it. (Asking again for the framing set at
    // open is no cure: Wine refuses that too once the device has not taken it.)
    bool set_rate(std::uint32_t new_rate) noexcept {
        DCB state{};
        state.DCBlength = sizeof state;
        if (!::GetCommState(handle, &state)) return false;
        state.BaudRate = new_rate;
        if (state.Parity > SPACEPARITY) state.Parity = NOPARITY;
        if (state.ByteSize < 5 || state.ByteSize > 8) state.ByteSize = 8;
        if (state.StopBits > TWOSTOPBITS) state.StopBits = ONESTOPBIT;
        if (!::SetCommState(handle, &state)) return false;
        rate = new_rate;
        return true;
    }

    bool discard_input() noexcept { return ::PurgeComm(handle, purge_input) != 0; }

    // Gives the port its settings back; the handle stays open.
    void restore() noexcept {
        if (!saved) return;
        ::SetCommState(handle, &saved_state);
        ::SetCommTimeouts(handle, &saved_timeouts);
        saved = false;
    }

    void close() noexcept {
        if (handle == INVALID_HANDLE_VALUE) return;
        restore();
        if (owns_handle) ::CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
};

namespace {

// Opens the port exclusively (share mode 0: a port another program holds fails, with
// the system's text, before anything is changed) for overlapped I/O, and sets the line.
result<bool, std::string> open_line(serial_line& line, const serial_port_settings& s) {
    auto fail = [&](const char* what) {
        const DWORD code = ::GetLastError();
        line.close();
        return failure{s.port_name + ": " + what + ": " + system_text(code)};
    };
    line.handle = ::CreateFileW(device_path(s.port_name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (line.handle == INVALID_HANDLE_VALUE) return fail("cannot open");

    line.saved_state.DCBlength = sizeof line.saved_state;
    if (!::GetCommState(line.handle, &line.saved_state)) return fail("not a serial port");
    if (!::GetCommTimeouts(line.handle, &line.saved_timeouts)) return fail("not a serial port");
    line.saved = true;

    DCB state = line.saved_state;
    apply_line_settings(state, s);
    if (!::SetCommState(line.handle, &state)) return fail("cannot configure");

    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = MAXDWORD - 1;
    // A write the line cannot take (flow control holding it) ends after the time its
    // bytes need at the rate plus two seconds, with what went out: the asynchronous
    // port has no wait of its own to bound it, and Windows' default is never.
    timeouts.WriteTotalTimeoutMultiplier = byte_time_ms(s.rate);
    timeouts.WriteTotalTimeoutConstant = stalled_write_ms;
    if (!::SetCommTimeouts(line.handle, &timeouts)) return fail("cannot configure");
    line.rate = s.rate;
    return true;
}

}  // namespace

// The blocking port: the line, the event of its reads and writes, and the interrupt
// its waits watch.
struct serial_port::impl {
    serial_line line;
    kernel_handle io_event;
    const wait_interrupt* interrupt = nullptr;

    enum class ending { done, failed, timeout, interrupted };
    struct io_end {
        ending how;
        DWORD moved;
    };

    // Waits at most `wait` for the overlapped operation `o` just started (`started` is
    // what ReadFile or WriteFile returned), or until the interrupt is raised; then
    // cancels it and waits for the cancel. Bytes moved before a cancel landed count.
    io_end finish(OVERLAPPED& o, BOOL started, std::chrono::nanoseconds wait) noexcept {
        if (!started && ::GetLastError() != ERROR_IO_PENDING) return {ending::failed, 0};
        DWORD moved = 0;
        if (!started) {
            const HANDLE raised = wait_interrupt_event(interrupt);
            const HANDLE events[2] = {o.hEvent, raised};
            const DWORD count = raised ? 2 : 1;
            wait = std::min<std::chrono::nanoseconds>(wait, std::chrono::hours(24 * 365 * 30));
            const auto until = std::chrono::steady_clock::now() + wait;
            ending why = ending::done;
            for (;;) {
                const DWORD r = ::WaitForMultipleObjects(
                    count, events, FALSE, wait_ms(until - std::chrono::steady_clock::now()));
                if (r == WAIT_OBJECT_0) break;
                if (r == WAIT_TIMEOUT && std::chrono::steady_clock::now() < until) continue;
                why = r == WAIT_TIMEOUT        ? ending::timeout
                      : r == WAIT_OBJECT_0 + 1 ? ending::interrupted
                                               : ending::failed;
                break;
            }
            if (why != ending::done) {
                ::CancelIoEx(line.handle, &o);
                if (::GetOverlappedResult(line.handle, &o, &moved, TRUE))
                    return {ending::done, moved};
                return {why, moved};
            }
        }
        if (!::GetOverlappedResult(line.handle, &o, &moved, FALSE)) return {ending::failed, moved};
        return {ending::done, moved};
    }

    OVERLAPPED fresh_overlapped() noexcept {
        OVERLAPPED o{};
        o.hEvent = io_event.get();
        ::ResetEvent(o.hEvent);
        return o;
    }
};

serial_port::serial_port(std::unique_ptr<impl> port) noexcept : impl_(std::move(port)) {}
serial_port::serial_port(serial_port&&) noexcept = default;
serial_port& serial_port::operator=(serial_port&&) noexcept = default;
serial_port::~serial_port() = default;

result<serial_port, std::string> serial_port::open(const serial_port_settings& s,
                                                   const wait_interrupt* interrupt) {
    auto port = std::make_unique<impl>();
    port->interrupt = interrupt;
    port->io_event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!port->io_event) {
        return failure{s.port_name + ": cannot make an event: " + system_text(::GetLastError())};
    }
    auto opened = open_line(port->line, s);
    if (!opened) return failure{std::move(opened.error())};
    return serial_port(std::move(port));
}

std::uint32_t serial_port::rate() const noexcept { return impl_->line.rate; }
bool serial_port::set_rate(std::uint32_t rate) noexcept { return impl_->line.set_rate(rate); }
bool serial_port::discard_input() noexcept { return impl_->line.discard_input(); }

serial_port::io_status serial_port::read(std::span<std::uint8_t> into,
                                         std::chrono::nanoseconds wait, std::size_t& got) noexcept {
    got = 0;
    if (impl_->interrupt != nullptr && impl_->interrupt->raised()) return io_status::interrupted;
    if (into.empty()) return io_status::ok;
    OVERLAPPED o = impl_->fresh_overlapped();
    const BOOL started = ::ReadFile(impl_->line.handle, into.data(), 1, nullptr, &o);
    const impl::io_end end = impl_->finish(o, started, wait);
    if (end.how == impl::ending::interrupted) return io_status::interrupted;
    if (end.moved == 0) {
        switch (end.how) {
            case impl::ending::failed: return io_status::failed;
            default: return io_status::timeout;  // ours, or the driver's after 49 days
        }
    }
    got = end.moved + read_waiting(impl_->line.handle, into.subspan(1), impl_->io_event.get());
    return io_status::ok;
}

bool serial_port::write_all(std::span<const std::uint8_t> data,
                            std::chrono::nanoseconds wait) noexcept {
    // A write completes once its bytes are on their way out, which takes their time on
    // the line: the wait is never shorter than that and a little more, or a short read
    // time (0 ms) would cancel every write before the driver could finish it.
    const auto line_time =
        std::chrono::milliseconds(100) +
        std::chrono::milliseconds(byte_time_ms(impl_->line.rate)) *
            static_cast<std::int64_t>(std::min<std::size_t>(data.size(), 1 << 20));
    wait = std::max<std::chrono::nanoseconds>(wait, line_time);
    while (!data.empty()) {
        if (impl_->interrupt != nullptr && impl_->interrupt->raised()) return false;
        OVERLAPPED o = impl_->fresh_overlapped();
        const auto size = static_cast<DWORD>(std::min<std::size_t>(data.size(), MAXDWORD));
        const BOOL started = ::WriteFile(impl_->line.handle, data.data(), size, nullptr, &o);
        const impl::io_end end = impl_->finish(o, started, wait);
        if (end.how != impl::ending::done || end.moved == 0) return false;
        data = data.subspan(end.moved);
    }
    return true;
}

void serial_port::close() noexcept {
    if (impl_) impl_->line.close();
}

// The asynchronous port: the line, its handle owned by a stream of the executor's
// completion port. The settings are given back before the stream closes the handle.
struct async_serial_port::impl {
    serial_line line;
    asio::windows::stream_handle stream;
    kernel_handle waiting_event;  // for the reads of bytes already there

    explicit impl(const asio::any_io_executor& ex) : stream(ex) {}
    ~impl() {
        std::error_code ignored;  // the throwing forms would end a runtime thread
        stream.cancel(ignored);
        line.restore();
        stream.close(ignored);
    }
};

async_serial_port::async_serial_port(std::unique_ptr<impl> port) noexcept
    : impl_(std::move(port)) {}
async_serial_port::async_serial_port(async_serial_port&&) noexcept = default;
async_serial_port& async_serial_port::operator=(async_serial_port&&) noexcept = default;
async_serial_port::~async_serial_port() = default;

result<async_serial_port, std::string> async_serial_port::open(const executor& ex,
                                                               const serial_port_settings& s) {
    auto port = std::make_unique<impl>(ex);
    port->waiting_event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!port->waiting_event) {
        return failure{s.port_name + ": cannot make an event: " + system_text(::GetLastError())};
    }
    auto opened = open_line(port->line, s);
    if (!opened) return failure{std::move(opened.error())};
    std::error_code ec;
    port->stream.assign(port->line.handle, ec);
    if (ec) {
        port->line.close();
        return failure{s.port_name + ": cannot watch: " + ec.message()};
    }
    port->line.owns_handle = false;
    return async_serial_port(std::move(port));
}

std::uint32_t async_serial_port::rate() const noexcept { return impl_->line.rate; }
bool async_serial_port::set_rate(std::uint32_t rate) noexcept { return impl_->line.set_rate(rate); }
bool async_serial_port::discard_input() noexcept { return impl_->line.discard_input(); }

asio::awaitable<std::size_t> async_serial_port::read_some(std::span<std::uint8_t> into,
                                                          std::error_code& ec) {
    ec.clear();
    if (into.empty()) co_return 0;
    // The first byte through the completion port (see the top of this file), then
    // whatever came with it.
    std::size_t n = co_await impl_->stream.async_read_some(
        asio::buffer(into.data(), 1), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) co_return n;
    n += read_waiting(impl_->line.handle, into.subspan(1), impl_->waiting_event.get());
    co_return n;
}

asio::awaitable<std::size_t> async_serial_port::write_all(std::span<const std::uint8_t> data,
                                                          std::error_code& ec) {
    ec.clear();
    co_return co_await asio::async_write(impl_->stream, asio::buffer(data.data(), data.size()),
                                         asio::redirect_error(asio::use_awaitable, ec));
}

void async_serial_port::cancel() noexcept {
    std::error_code ignored;
    impl_->stream.cancel(ignored);
}

}  // namespace tessul
